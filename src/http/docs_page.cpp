#include "http/docs_page.h"

namespace mirevo::http {
namespace {

// The page is kept in several literals: some compilers cap the length of one
// string literal piece, and the title goes in between.

// The empty data: icon stops the browser from asking the catch-all for a
// favicon, so the page makes no request besides its style, its script and
// /openapi.json. Style and script are the front end's assets/docs.css and
// assets/docs.js, served (as every asset) to any device; the page itself
// only to those the guard lets in.
constexpr std::string_view PAGE_HEAD = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<link rel="icon" href="data:,">
<title>)html";

constexpr std::string_view PAGE_LINKS = R"html(</title>
<link rel="stylesheet" href="/assets/docs.css">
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

std::string docs_page_html(std::string_view title) {
  const std::string safe_title = html_escape(title);
  std::string page;
  page.reserve(PAGE_HEAD.size() + PAGE_LINKS.size() + PAGE_BODY.size() + 2 * safe_title.size());
  page.append(PAGE_HEAD).append(safe_title).append(PAGE_LINKS).append(safe_title).append(PAGE_BODY);
  return page;
}

}  // namespace mirevo::http
