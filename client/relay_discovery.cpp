/*
 * Turns a transport into fixed text by a switch; a value that matches neither case comes out as
 * "Wss".
 */
#include "client/relay_discovery.hpp"

namespace tavik_client::relay_discovery {

std::string_view display_name(EndpointTransport transport) {
    switch (transport) {
        case EndpointTransport::Wss:
            return "Wss";
        case EndpointTransport::Grpc:
            return "Grpc";
    }
    return "Wss";
}

}  // namespace tavik_client::relay_discovery
