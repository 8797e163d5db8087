// The API documentation page: the HTML shell. Its style and its script are
// the front end's /assets/docs.css and /assets/docs.js; the script reads
// /openapi.json from its own origin, so the page works on a kitchen PC
// without internet access and loads nothing from elsewhere.
#pragma once

#include <string>
#include <string_view>

namespace mirevo::http {

// The whole page; `title` is HTML-escaped. Built once at assembly.
[[nodiscard]] std::string docs_page_html(std::string_view title);

}  // namespace mirevo::http
