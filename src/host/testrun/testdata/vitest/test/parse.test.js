import { describe, it, expect } from 'vitest';

describe('parse', () => {
  describe('numbers', () => {
    it('reads one', () => expect(Number('1')).toBe(1));
    it('reads two wrong', () => expect(Number('2')).toBe(3));
  });
  it.skip('skipped', () => {});
  it.todo('later');
});

it('top', () => {});
