// libcurl inside the platform layer: its one-time set-up and owners for its handles. Included by
// the HTTP client and the run loop only; nothing outside platform/foundation sees libcurl.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace foundation::curl {

// Sets libcurl up once per process, before the first handle is made.
void initialize();

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

}  // namespace foundation::curl
