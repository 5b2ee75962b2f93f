// Delivery by authority for the local servers: a request whose target is in absolute form
// ("https://host:443/path") and names another server than the one it reached is passed on to that
// server, as a client's own connection to it would have carried it. A client behind a tunnelling
// proxy may send a request down a tunnel that leads elsewhere when it keeps its tunnels by the
// proxy's address instead of the target's (Wine's WinHTTP does); the request line still says where
// the request belongs. Which authority is served by which local port is for the caller to say: a
// test world knows the routes of its proxy.
#pragma once

#include <httplib.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace norvane::testing {

// The port on 127.0.0.1 of the local server that serves an authority ("host:port", the port always
// written), or nullopt when none does.
using AuthorityRoutes = std::function<std::optional<int>(const std::string& authority)>;

// The authority an absolute-form http(s) target names, with the scheme's default port added when
// the target has none ("https://Host/x" -> "Host:443") and any user information dropped; nullopt
// for any other target (origin form "/x", "*").
std::optional<std::string> absolute_target_authority(std::string_view target);

// Takes over a request that reached the server on `own_port` and names in its absolute-form
// target an authority that `routes` gives to another server: the request (method, the target in
// origin form, every header as received, the body in its original framing) is sent to that server
// on 127.0.0.1 (TLS for https targets, without certificate checks: the server is one of ours), and
// its reply (status, headers, body) becomes `res`. The reply is passed on once it has ended; one
// that breaks off short of its announced length breaks off here too. An authority that no server
// serves, or a server that cannot be reached or does not answer, gets what a tunnel to it would
// have given: no answer, the client's connection is closed. Returns false, touching nothing, for a
// request that is this server's own: no routes, a target in origin form, or an authority routed
// to `own_port`.
bool deliver_by_authority(const httplib::Request& req, httplib::Response& res, int own_port,
                          const AuthorityRoutes& routes);

}  // namespace norvane::testing
