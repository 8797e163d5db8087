#include "http/docs_page.h"

namespace mirevo::http {
namespace {

// The page is kept in several literals: some compilers cap the length of one
// string literal piece, and the title goes in between.

// The empty data: icon stops the browser from asking the catch-all for a
// favicon, so the page makes no request besides its script and /openapi.json.
// The script is the front end's assets/docs.js, served (as every asset) to
// any device; the page itself only to those the guard lets in.
constexpr std::string_view PAGE_HEAD = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<link rel="icon" href="data:,">
<title>)html";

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
<script type="module" src="/assets/docs.js"></script>
</body>
</html>
)html";

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string docs_page_html(std::string_view title) {
  const std::string safe_title = html_escape(title);
  std::string page;
  page.reserve(PAGE_HEAD.size() + PAGE_STYLE.size() + PAGE_BODY.size() + 2 * safe_title.size());
  page.append(PAGE_HEAD).append(safe_title).append(PAGE_STYLE).append(safe_title).append(PAGE_BODY);
  return page;
}

}  // namespace mirevo::http
