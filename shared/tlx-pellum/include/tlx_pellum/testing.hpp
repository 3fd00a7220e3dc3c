// Test seams of the configurator client. Only tests call these: the service's addresses are
// constants of the program, and users have no way to change them.
#pragma once

#include <chrono>
#include <string>

namespace tlx_pellum::testing {

/// Sends the client's requests to these base addresses until the guard goes.
class ServerOverride {
public:
    ServerOverride(std::string production, std::string staging);
    ~ServerOverride();
    ServerOverride(ServerOverride const&) = delete;
    ServerOverride& operator=(ServerOverride const&) = delete;
};

/// Sends the web-site and asset-host requests to these base addresses until the guard goes.
class SiteOverride {
public:
    SiteOverride(std::string web, std::string assets);
    ~SiteOverride();
    SiteOverride(SiteOverride const&) = delete;
    SiteOverride& operator=(SiteOverride const&) = delete;
};

} // namespace tlx_pellum::testing
