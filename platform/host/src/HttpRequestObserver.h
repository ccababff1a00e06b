#pragma once

struct HttpRequestInfo;

namespace zyn {
namespace detail {

// Shows a test's observer the request the HTTP service was handed, before it runs.
void NoteHttpRequest(const HttpRequestInfo& request, bool download);

}  // namespace detail
}  // namespace zyn
