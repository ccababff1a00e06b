#pragma once

#include <curl/curl.h>

namespace zyn {
namespace detail {

// Runs one prepared transfer to its end, as curl_easy_perform would. A stop bound to the
// calling thread aborts it at once with CURLE_ABORTED_BY_CALLBACK, also one requested before.
CURLcode PerformTransfer(CURL* curl);

}  // namespace detail
}  // namespace zyn
