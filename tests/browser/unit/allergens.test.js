// The allergen word list: whole words in any case, plurals, and words that
// only look alike.
import test from 'node:test';
import assert from 'node:assert/strict';
import { asset } from './assets.js';

const { mentionsAllergen } = await asset('allergens.js');

test('notes and modifiers that name an allergen, or say allergy, warn', () => {
  const warn = [
    'ALLERGY: PEANUTS - NO PEANUT OIL', 'allergic to shellfish', 'Allergies!', 'nut free please', 'NO NUTS',
    'tree nut allergy', 'Tree  Nuts', 'gluten free', 'Celiac', 'coeliac guest', 'no dairy', 'lactose intolerant',
    'no egg', 'EGGS on the side', 'soy sauce out', 'fish sauce', 'sesame seeds off', 'no mustard',
    'sulphites', 'Sulfite-free wine', 'allergen: soy', 'égg-free? no: EGG',
  ];
  for (const text of warn) assert.equal(mentionsAllergen(text), true, text);
  const calm = [
    'Extra cheese', 'No pickles', 'eggplant', 'Donut', 'nutmeg', 'Coconut milk', 'soybeanish', 'catfishing',
    'mustardy', 'Well done', '', '   ', null, undefined, 42, ['nut'],
  ];
  for (const text of calm) assert.equal(mentionsAllergen(text), false, String(text));
});
