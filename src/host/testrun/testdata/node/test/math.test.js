const { describe, it, test } = require('node:test');
const assert = require('node:assert');

describe('math', () => {
  describe('add', () => {
    it('adds small numbers', () => assert.strictEqual(1 + 1, 2));
    it('carries', () => assert.strictEqual(9 + 1, 11));
  });
  it.skip('divides', () => {});
});

test('top level', () => {});
test('loud', () => { console.log('z'.repeat(70000)); });
