// No function of the front end runs over 120 lines: a longer one is a module
// waiting to be split. The scan matches braces outside strings, template
// text, comments and regular expressions, and counts a function from the line
// its head starts on to the line of its closing brace.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ASSETS = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../frontend/dist-commercial/assets');
const MAX_LINES = 120;
const NOT_CALLS = new Set(['if', 'for', 'while', 'switch', 'catch', 'with', 'return', 'typeof']);

// The braces of the source with what precedes each opening one, skipping
// everything that is not code.
function braces(source) {
  const out = [];
  const stack = [];
  let line = 1;
  let code = '';
  let i = 0;
  const regexMayStart = () => /(^|[=(,:[!&|?{};+\-*%<>~^]|\breturn|\btypeof)\s*$/.test(code.slice(-40));
  const skipQuoted = (quote) => {
    for (i += 1; i < source.length && source[i] !== quote; i += 1) {
      if (source[i] === '\\') i += 1;
      if (source[i] === '\n') line += 1;
    }
  };
  while (i < source.length) {
    const c = source[i];
    const next = source[i + 1];
    if (c === '\n') line += 1;
    if (c === '/' && next === '/') {
      while (i < source.length && source[i] !== '\n') i += 1;
      continue;
    } else if (c === '/' && next === '*') {
      for (i += 2; i < source.length && !(source[i] === '*' && source[i + 1] === '/'); i += 1) if (source[i] === '\n') line += 1;
      i += 2;
      continue;
    } else if (c === '\'' || c === '"') {
      skipQuoted(c);
      code += '""';
    } else if (c === '/' && regexMayStart()) {
      let inClass = false;
      for (i += 1; i < source.length && (inClass || source[i] !== '/'); i += 1) {
        if (source[i] === '\\') i += 1;
        else if (source[i] === '[') inClass = true;
        else if (source[i] === ']') inClass = false;
      }
      code += '/r/';
    } else if (c === '`' || (c === '}' && stack.at(-1)?.template)) {
      if (c === '}') stack.pop();
      for (i += 1; i < source.length && source[i] !== '`'; i += 1) {
        if (source[i] === '\\') i += 1;
        else if (source[i] === '\n') line += 1;
        else if (source[i] === '$' && source[i + 1] === '{') break;
      }
      if (source[i] === '$') {
        i += 1;
        stack.push({ template: true });
      }
      code += '``';
    } else if (c === '{') {
      stack.push({ line, before: code.slice(-2000) });
      code += c;
    } else if (c === '}') {
      const open = stack.pop();
      out.push({ ...open, end: line });
      code += c;
    } else {
      code += c;
    }
    i += 1;
  }
  return out;
}

// The function whose body a brace opens ({name, start}: start is where its
// head begins in `before`), or null for a block or an object.
function functionHead(before) {
  const arrow = before.match(/(?:([\w$]+)\s*=\s*(?:async\s*)?)?(?:\([^()]*\)|[\w$]+)\s*=>\s*$/);
  if (arrow) return { name: arrow[1] ?? '(arrow)', start: arrow.index };
  if (!/\)\s*$/.test(before)) return null;
  let depth = 0;
  let at = before.length - 1;
  for (; at >= 0; at -= 1) {
    if (before[at] === ')') depth += 1;
    else if (before[at] === '(' && --depth === 0) break;
  }
  const head = before.slice(0, Math.max(at, 0)).match(/(?:(?:async\s+)?function\s*\*?\s*)?([\w$]*)\s*$/);
  const name = head?.[1] ?? '';
  if (NOT_CALLS.has(name)) return null;
  if (name === '' && !/function\s*\*?\s*$/.test(before.slice(0, Math.max(at, 0)))) return null;
  return { name: name || '(function)', start: head.index };
}

// Functions longer than `max` lines, counted from the line their head
// starts on to the line of their closing brace.
export function longFunctions(source, max = MAX_LINES) {
  return braces(source).flatMap((b) => {
    const head = functionHead(b.before ?? '');
    if (!head) return [];
    const headLines = (b.before.slice(head.start).match(/\n/g) ?? []).length;
    const line = b.line - headLines;
    return [{ name: head.name, line, lines: b.end - line + 1 }];
  }).filter((f) => f.lines > max);
}

test('the scan finds a long function and skips braces in text', () => {
  const body = Array.from({ length: 5 }, (_, n) => `  const x${n} = '{';`).join('\n');
  const source = `// { not code\nexport function long(a) {\n${body}\n  return \`}\${a}\`.replace(/[{]/g, '');\n}\nif (x) {\n${body}\n}\nconst f = (b) => {\n${body}\n};\n`
    + 'function wide({\n  a = "}",\n  b,\n}) {\n  return a;\n}\nconst short = () => { return 1; };\n';
  const found = longFunctions(source, 5).map((f) => [f.name, f.line, f.lines]);
  assert.deepEqual(found, [['long', 2, 8], ['f', 17, 7], ['wide', 24, 6]], 'a head over several lines counts too');
});

test(`no function in the front end is longer than ${MAX_LINES} lines`, async () => {
  const files = (await readdir(ASSETS)).filter((f) => f.endsWith('.js'));
  const found = [];
  for (const file of files) {
    for (const f of longFunctions(await readFile(path.join(ASSETS, file), 'utf8'))) {
      found.push(`${file}:${f.line} ${f.name} has ${f.lines} lines`);
    }
  }
  assert.deepEqual(found, []);
});
