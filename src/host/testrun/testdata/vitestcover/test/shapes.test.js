import { it, expect } from 'vitest';
import { area } from '../src/shapes.js';

it('area', () => expect(area(2, 3)).toBe(6));
