#pragma once
// git-lfs's side of the loopback git host: the batch API and the basic
// transfer (PUT and GET of single objects) for the bare repositories below
// one folder. Objects live in <repository>/lfs/objects/<oid[0:2]>/<oid[2:4]>/<oid>,
// the layout git-lfs itself keeps. Tests and benchmarks only.
//
// An upload is answered 200 only once its bytes matched the oid's SHA-256
// and the length the client sent, were flushed, took their name and the
// folder holding that name was flushed: nothing is acknowledged that a crash
// could lose. The locks API answers 404, which git-lfs takes as "no locking".

#include <filesystem>
#include <functional>
#include <string>

namespace httplib {
class Server;
}

namespace tw2::tools {

// Adds the routes to `server`; they must come before any catch-all route of
// the same method. `base_url()` gives "<scheme>://<host>:<port>" for the
// hrefs of the batch answers (asked per request, so it may be set after this
// call). `root` and the callable must outlive the server's requests.
void add_lfs_routes(httplib::Server& server, std::filesystem::path root, std::function<std::string()> base_url);

}  // namespace tw2::tools
