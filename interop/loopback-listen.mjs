// Preloaded into the reference server (node --import) so that its listen(PORT) binds 127.0.0.1
// only: the server names a port and no host, which would otherwise listen on every interface.
import net from "node:net";

const listen = net.Server.prototype.listen;

net.Server.prototype.listen = function (...args) {
  const names_port_only =
    (typeof args[0] === "number" || (typeof args[0] === "string" && /^\d+$/.test(args[0]))) &&
    typeof args[1] !== "string";
  if (names_port_only) args.splice(1, 0, "127.0.0.1");
  return listen.apply(this, args);
};
