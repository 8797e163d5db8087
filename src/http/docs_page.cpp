/*
 * Builds the documentation page as one string: five fixed pieces of HTML, CSS and script are
 * joined, with the escaped title inserted at two places. The work of showing the API happens later
 * in the browser, where the script fetches /openapi.json, groups the operations by tag and appends
 * sections to the page. The two script pieces are halves of a single function: the first opens it
 * and defines the element helpers, the second uses them and closes it. No piece is complete alone,
 * so their order is fixed. Nothing is kept between calls, and the C++ side does not look into the
 * description.
 */
#include "http/docs_page.h"

namespace mirevo::http {
namespace {

// The page is kept in several literals: some compilers cap the length of one
// string literal piece, and the title goes in between.

// The empty data: icon stops the browser from asking the catch-all for a
// favicon, so the page makes no request besides /openapi.json.
constexpr std::string_view PAGE_HEAD = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<link rel="icon" href="data:,">
<title>)html";

// Closes the title element and ends just inside the main heading, which is why the title goes both
// before and after this piece. Operation colours work through the --method variable:
// operationBlock() gives a block the class m- plus the method, and that class sets the colour its
// left border and its badge share. For GET that is m-get and #1d4ed8. A method added to METHODS
// without such a class would get white badge text with no background. The dark scheme redefines
// the :root variables only, so a colour written directly, like those of the methods, stays the
// same in both schemes.
constexpr std::string_view PAGE_STYLE = R"html(</title>
<style>
:root {
  color-scheme: light dark;
  --bg: #ffffff; --fg: #1f2937; --muted: #4b5563; --line: #d1d5db;
  --panel: #f9fafb; --code-bg: #f3f4f6; --link: #1d4ed8; --focus: #b45309; --error: #b91c1c;
}
@media (prefers-color-scheme: dark) {
  :root {
    --bg: #111827; --fg: #f3f4f6; --muted: #d1d5db; --line: #4b5563;
    --panel: #1f2937; --code-bg: #0b1220; --link: #93c5fd; --focus: #fbbf24; --error: #fca5a5;
  }
}
* { box-sizing: border-box; }
body {
  margin: 0; background: var(--bg); color: var(--fg);
  font: 16px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
}
.page-header, nav, .controls, main { max-width: 72rem; margin: 0 auto; padding: 0 1rem; }
.page-header { padding-top: 1.5rem; }
h1 { margin: 0 0 0.25rem; font-size: 1.9rem; }
h2 { margin: 2rem 0 0.5rem; font-size: 1.4rem; border-bottom: 1px solid var(--line); }
h3 { margin: 1rem 0 0.5rem; font-size: 1.05rem; }  a { color: var(--link); }
:focus-visible { outline: 3px solid var(--focus); outline-offset: 2px; }
.muted { color: var(--muted); }  .error { color: var(--error); font-weight: 600; }
.skip { position: absolute; left: -999rem; top: 0.5rem; background: var(--bg); padding: 0.5rem 1rem; }
.skip:focus { left: 1rem; }
nav ul { display: flex; flex-wrap: wrap; gap: 0.5rem 1.5rem; list-style: none; padding: 0; margin: 0.5rem 0; }
.toc-title { font-size: 1rem; margin: 1rem 0 0; border: 0; }
.controls { margin-top: 0.75rem; }
button {
  font: inherit; padding: 0.3rem 0.9rem; border: 1px solid var(--line); border-radius: 6px;
  background: var(--bg); color: var(--fg); cursor: pointer;
}
code, pre { font-family: ui-monospace, "Cascadia Mono", Consolas, Menlo, monospace; font-size: 0.9em; }
pre {
  background: var(--code-bg); border: 1px solid var(--line); border-radius: 6px;
  padding: 0.75rem; margin: 0.25rem 0 0.75rem; overflow: auto; max-height: 28rem;
}
details.op {
  border: 1px solid var(--line); border-left: 6px solid var(--method); border-radius: 6px;
  margin: 0.5rem 0; background: var(--panel);
}
details.op > summary {
  list-style: none; cursor: pointer; padding: 0.5rem 0.75rem;
  display: flex; flex-wrap: wrap; gap: 0.5rem 0.75rem; align-items: center;
}
details > summary::-webkit-details-marker { display: none; }
details > summary::before { content: "\25B8"; width: 1em; }
details[open] > summary::before { content: "\25BE"; }
details.schema-doc { margin: 0.5rem 0; }
details.schema-doc > summary { list-style: none; cursor: pointer; font-weight: 600; }
.op-body { padding: 0 0.75rem 0.75rem 1.5rem; border-top: 1px solid var(--line); }
.method {
  background: var(--method); color: #ffffff; font-weight: 700; font-size: 0.85rem;
  border-radius: 4px; padding: 0.1rem 0.5rem; min-width: 4.8rem; text-align: center;
}
.m-get { --method: #1d4ed8; } .m-post { --method: #15803d; } .m-put { --method: #b45309; }
.m-delete { --method: #b91c1c; } .m-patch { --method: #6d28d9; } .m-head, .m-options, .m-trace { --method: #374151; }
.path { font-weight: 600; word-break: break-all; }
.table-wrap { overflow-x: auto; }
table { border-collapse: collapse; width: 100%; margin: 0.25rem 0 0.75rem; }
caption { text-align: left; font-weight: 600; padding: 0.25rem 0; }
th, td { border: 1px solid var(--line); padding: 0.35rem 0.5rem; text-align: left; vertical-align: top; }
dl.responses dt { font-weight: 700; margin-top: 0.5rem; }  dl.responses dd { margin: 0 0 0 1.5rem; }
.try-it { margin-top: 0.75rem; }
</style>
</head>
<body>
<a class="skip" href="#content">Skip to the operations</a>
<header class="page-header">
<h1>)html";

// The ids here are a contract with the script, which looks up content, status, toc-list, version,
// controls, expand-all and collapse-all; without one of them the lookup gives null and the script
// or the rendering stops there. The lookups can run at once because the script stands after these
// elements in the body. The buttons stay hidden until load() has rendered the description, so they
// are not offered when loading fails. The piece ends inside the script element, and no statement
// may come before the "use strict" that follows, or strict mode would be lost.
constexpr std::string_view PAGE_BODY = R"html(</h1>
<p id="version" class="muted"></p>
<p class="muted">Machine-readable description: <a href="/openapi.json">/openapi.json</a></p>
</header>
<nav aria-labelledby="toc-title">
<h2 id="toc-title" class="toc-title">Sections</h2>
<ul id="toc-list"></ul>
</nav>
<div id="controls" class="controls" hidden>
<button type="button" id="expand-all">Expand all</button>
<button type="button" id="collapse-all">Collapse all</button>
</div>
<main id="content" tabindex="-1">
<p id="status" role="status">Loading the API description&hellip;</p>
<noscript><p>This page needs JavaScript to show the operations. The description itself is at
<a href="/openapi.json">/openapi.json</a>.</p></noscript>
</main>
<script>
)html";

// Everything taken from the description reaches the page through text nodes
// and properties only, never as markup.
constexpr std::string_view PAGE_SCRIPT_BUILDERS = R"js("use strict";
(() => {
  const METHODS = ["get", "put", "post", "delete", "options", "head", "patch", "trace"];
  const SCHEMA_PREFIX = "#/components/schemas/";
  const main = document.getElementById("content");
  const statusBox = document.getElementById("status");
  const tocList = document.getElementById("toc-list");
  const schemaIds = new Map();

  const text = (v) => (v === undefined || v === null ? "" : String(v));
  const pretty = (value) => JSON.stringify(value, null, 2);

  function el(tag, className, ...children) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    node.append(...children.filter((c) => c !== null && c !== undefined && c !== ""));
    return node;
  }

  function headerCell(label, scope) {
    const th = el("th", null, label);
    th.scope = scope;
    return th;
  }

  function link(label, id) {
    const a = el("a", null, label);
    a.href = "#" + id;
    return a;
  }

  function schemaRefs(value, found) {
    if (Array.isArray(value)) {
      value.forEach((v) => schemaRefs(v, found));
    } else if (value && typeof value === "object") {
      for (const [key, v] of Object.entries(value)) {
        if (key === "$ref" && typeof v === "string" && v.startsWith(SCHEMA_PREFIX)) {
          found.add(v.slice(SCHEMA_PREFIX.length));
        } else {
          schemaRefs(v, found);
        }
      }
    }
    return found;
  }

  function schemaBlock(schema) {
    const block = el("div", "schema", el("pre", null, el("code", null, pretty(schema))));
    const refs = [...schemaRefs(schema, new Set())].filter((name) => schemaIds.has(name));
    if (refs.length) {
      const line = el("p", "muted", "See: ");
      refs.forEach((name, i) => {
        if (i) line.append(", ");
        line.append(link(name, schemaIds.get(name)));
      });
      block.append(line);
    }
    return block;
  }

  function paramsTable(params) {
    const head = el("tr", null, ...["Name", "In", "Required", "Schema", "Description"]
      .map((label) => headerCell(label, "col")));
    const body = el("tbody", null);
    for (const p of params) {
      body.append(el("tr", null,
        headerCell(el("code", null, text(p.name)), "row"),
        el("td", null, text(p.in)),
        el("td", null, p.required ? "yes" : "no"),
        el("td", null, el("code", null, JSON.stringify(p.schema ?? {}))),
        el("td", null, text(p.description))));
    }
    return el("div", "table-wrap",
      el("table", null, el("caption", null, "Parameters"), el("thead", null, head), body));
  }

  function mediaList(container, content) {
    for (const [type, media] of Object.entries(content || {})) {
      container.append(el("p", null, el("code", null, type)));
      const schema = media && media.schema;
      if (schema && typeof schema === "object" && Object.keys(schema).length) {
        container.append(schemaBlock(schema));
      }
    }
  }

  function requestBodyPart(body) {
    const part = el("section", "part",
      el("h3", null, "Request body ", el("span", "muted", body.required ? "(required)" : "(optional)")));
    mediaList(part, body.content);
    return part;
  }

  function responsesPart(responses) {
    const list = el("dl", "responses");
    for (const [code, response] of Object.entries(responses || {})) {
      const dd = el("dd", null, el("p", null, text(response && response.description)));
      mediaList(dd, response && response.content);
      list.append(el("dt", null, code), dd);
    }
    return el("section", "part", el("h3", null, "Responses"), list);
  }
)js";

// render() fills schemaIds before it builds the operations, because schemaBlock() links only names
// found in that map. Ids come from counters, not names, so odd characters in a tag or schema name
// cannot break a link. The operation counter runs across all groups: an operation tagged a and b
// is shown twice and needs two ids, such as op-0 and op-1. "Try it" appears only for a GET without
// listed parameters whose path sameOriginUrl() accepts: /orders passes, /orders/{id} holds a
// template, and //host/x would name another host. openTarget() follows render() because its target
// does not exist earlier.
constexpr std::string_view PAGE_SCRIPT_RENDER = R"js(
  // Only same-origin paths without a template: the page talks to nothing else.
  function sameOriginUrl(path) {
    if (!path.startsWith("/") || path.startsWith("//") || path.includes("{")) return null;
    const url = new URL(path, window.location.origin);
    return url.origin === window.location.origin ? url : null;
  }

  function tryIt(path) {
    const url = sameOriginUrl(path);
    if (!url) return null;
    const button = el("button", null, "Try it");
    button.type = "button";
    const out = el("pre", "try-output");
    out.hidden = true;
    out.tabIndex = 0;
    out.setAttribute("aria-live", "polite");
    let busy = false;
    button.addEventListener("click", async () => {
      if (busy) return;
      busy = true;
      out.hidden = false;
      out.textContent = "GET " + path + " ...";
      try {
        // A redirect would lead off this origin (Square's sign-in): show, don't follow.
        const res = await fetch(url, { headers: { Accept: "application/json" }, redirect: "manual", cache: "no-store" });
        if (res.type === "opaqueredirect") {
          out.textContent = "Redirect (not followed)";
          return;
        }
        let body = await res.text();
        try { body = pretty(JSON.parse(body)); } catch (e) { /* not JSON: shown as it is */ }
        out.textContent = "HTTP " + res.status + " " + res.statusText + "\n\n" + body;
      } catch (err) {
        out.textContent = "Request failed: " + text(err && err.message);
      } finally {
        busy = false;
      }
    });
    return el("div", "try-it", button, out);
  }

  function operationBlock(op, id) {
    const d = op.doc;
    const details = el("details", "op m-" + op.method,
      el("summary", null,
        el("span", "method", op.method.toUpperCase()),
        el("code", "path", op.path),
        el("span", "op-summary", text(d.summary))));
    details.id = id;
    const body = el("div", "op-body");
    if (d.description) body.append(el("p", null, text(d.description)));
    if (d.operationId) body.append(el("p", "muted", "Operation ID: ", el("code", null, text(d.operationId))));
    const params = Array.isArray(d.parameters) ? d.parameters : [];
    if (params.length) body.append(paramsTable(params));
    if (d.requestBody) body.append(requestBodyPart(d.requestBody));
    body.append(responsesPart(d.responses));
    const tryBlock = op.method === "get" && !params.length ? tryIt(op.path) : null;
    if (tryBlock) body.append(tryBlock);
    details.append(body);
    return details;
  }

  function groupOperations(doc) {
    const groups = new Map();
    const add = (name, description) => {
      if (!groups.has(name)) groups.set(name, { name, description: text(description), ops: [] });
      return groups.get(name);
    };
    for (const tag of Array.isArray(doc.tags) ? doc.tags : []) {
      if (tag && typeof tag.name === "string") add(tag.name, tag.description);
    }
    const untagged = { name: "Other", description: "", ops: [] };
    for (const [path, item] of Object.entries(doc.paths || {})) {
      for (const [method, opDoc] of Object.entries(item || {})) {
        if (!METHODS.includes(method) || !opDoc || typeof opDoc !== "object") continue;
        const op = { path, method, doc: opDoc };
        const tags = Array.isArray(opDoc.tags) ? opDoc.tags.filter((t) => typeof t === "string") : [];
        if (!tags.length) untagged.ops.push(op);
        for (const t of tags) add(t, "").ops.push(op);
      }
    }
    const list = [...groups.values()];
    if (untagged.ops.length) list.push(untagged);
    return list;
  }

  function section(id, title, description) {
    const heading = el("h2", null, title);
    heading.id = id + "-title";
    const part = el("section", null, heading);
    part.id = id;
    part.setAttribute("aria-labelledby", heading.id);
    if (description) part.append(el("p", "muted", description));
    tocList.append(el("li", null, link(title, id)));
    return part;
  }

  function render(doc) {
    const info = doc.info || {};
    document.getElementById("version").textContent =
      "Version " + text(info.version) + " \u00b7 OpenAPI " + text(doc.openapi);
    const schemas = (doc.components && doc.components.schemas) || {};
    Object.keys(schemas).forEach((name, i) => schemaIds.set(name, "schema-" + i));
    let count = 0;
    groupOperations(doc).forEach((group, i) => {
      const part = section("tag-" + i, group.name, group.description);
      if (!group.ops.length) part.append(el("p", "muted", "No operations."));
      for (const op of group.ops) part.append(operationBlock(op, "op-" + count++));
      main.append(part);
    });
    if (schemaIds.size) {
      const part = section("schemas", "Schemas", "");
      for (const [name, schema] of Object.entries(schemas)) {
        const details = el("details", "schema-doc", el("summary", null, el("code", null, name)), schemaBlock(schema));
        details.id = schemaIds.get(name);
        part.append(details);
      }
      main.append(part);
    }
  }

  // A link to an operation or schema opens its section.
  function openTarget() {
    const target = document.getElementById(decodeURIComponent(window.location.hash.slice(1)));
    if (target && target.tagName === "DETAILS") target.open = true;
  }

  const setAll = (open) => main.querySelectorAll("details").forEach((d) => { d.open = open; });
  document.getElementById("expand-all").addEventListener("click", () => setAll(true));
  document.getElementById("collapse-all").addEventListener("click", () => setAll(false));
  window.addEventListener("hashchange", openTarget);

  async function load() {
    try {
      const res = await fetch("/openapi.json", { headers: { Accept: "application/json" }, cache: "no-store" });
      if (!res.ok) throw new Error("HTTP " + res.status);
      render(await res.json());
      statusBox.hidden = true;
      document.getElementById("controls").hidden = false;
      openTarget();
    } catch (err) {
      statusBox.textContent = "Could not load the API description (" + text(err && err.message) + ").";
      statusBox.className = "error";
      statusBox.setAttribute("role", "alert");
    }
  }
  load();
})();
</script>
</body>
</html>
)js";

// Works in one pass over the input, so the ampersand of a replacement just written is not escaped
// again. Covering both kinds of quote makes the result fit quoted attribute values as well as
// element text. The input must be plain text: something already escaped is escaped once more, so
// &amp; would become &amp;amp; and show up as &amp; in the browser. Empty input gives an empty
// string.
std::string html_escape(std::string_view text) {
  std::string out;
  // A lower bound, since each input byte yields at least one output byte. Escapes grow the string
  // past it: "a&b" reserves 3 bytes and ends up with 7.
  out.reserve(text.size());
  // Goes byte by byte, which suits UTF-8: the bytes of a multi-byte character are all 0x80 or
  // above, so none can equal one of the ASCII characters below.
  for (const char c : text) {
    switch (c) {
      // The order of the cases does not matter, because each character is matched once. A chain of
      // whole-string replacements would have to do the ampersand first.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // The numeric form also works where the named one, absent from HTML 4, is not known.
      case '\'': out += "&#39;"; break;
      // Line breaks, control characters and the bytes of accented letters pass through unchanged;
      // the page declares utf-8, so a title in that encoding displays correctly.
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// Returns a complete page that does not refer to the view passed in, so the caller can keep it
// after the title's storage is gone. The title appears as element text only, once for the browser
// tab and once as the heading. It must stay out of the script pieces, where HTML escapes are not
// decoded and other quoting rules apply. An empty title leaves both places blank, and the rest of
// the page is unaffected.
std::string docs_page_html(std::string_view title) {
  // Escaped before the size is worked out, because the reservation below needs the escaped length.
  // The same copy serves both places, so the tab and the heading cannot differ.
  const std::string safe_title = html_escape(title);
  std::string page;
  // The exact length of the result: the five pieces once and the title twice, so the appends below
  // need no further allocation. A title "A&B" is 7 bytes once escaped and adds 14. A piece added
  // below belongs in this sum too; leaving it out would cost a reallocation, not correctness.
  page.reserve(PAGE_HEAD.size() + PAGE_STYLE.size() + PAGE_BODY.size() +
               PAGE_SCRIPT_BUILDERS.size() + PAGE_SCRIPT_RENDER.size() + 2 * safe_title.size());
  // The first title lands inside the title element that PAGE_HEAD leaves open, the second inside
  // the heading that PAGE_STYLE leaves open. PAGE_STYLE and PAGE_BODY each begin with the matching
  // end tag.
  page.append(PAGE_HEAD).append(safe_title).append(PAGE_STYLE).append(safe_title);
  // PAGE_BODY opens the script element and PAGE_SCRIPT_RENDER closes it, so whatever goes between
  // them must be JavaScript. The builders come first because they open the enclosing function and
  // declare the constants, such as METHODS and schemaIds, that the second half uses.
  page.append(PAGE_BODY).append(PAGE_SCRIPT_BUILDERS).append(PAGE_SCRIPT_RENDER);
  return page;
}

}  // namespace mirevo::http
