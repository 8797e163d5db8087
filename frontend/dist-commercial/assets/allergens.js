// Whether a note or modifier speaks of an allergy: a small word list, whole
// words in any case, plurals included. A false alarm costs a glance; a
// missed allergy can cost a guest's health, so the list errs on the wide
// side ("fish" also warns on "fish sauce"). Pure.

export const ALLERGEN_WORDS = Object.freeze([
  'allergy', 'allergic', 'nut', 'peanut', 'tree nut', 'gluten', 'celiac', 'coeliac', 'dairy',
  'lactose', 'egg', 'soy', 'shellfish', 'fish', 'sesame', 'mustard', 'sulphite', 'sulfite',
]);

// allerg(y|ies|ic|en|ens); every other word with an optional plural s.
const PATTERN = new RegExp(
  `(?<![\\p{L}\\p{N}])(?:allerg(?:y|ies|ic|ens?)|${ALLERGEN_WORDS.filter((w) => !w.startsWith('allerg'))
    .map((w) => w.replace(' ', '\\s+')).join('|')})s?(?![\\p{L}\\p{N}])`,
  'iu',
);

export function mentionsAllergen(text) {
  return typeof text === 'string' && PATTERN.test(text);
}
