#pragma once
// Host check against DNS rebinding: only loopback names (and the host names of
// the HTTPS certificate) may be the authority of a request.
#include <string>
#include <string_view>
#include <vector>

namespace fontdock::http {

// True for 127.0.0.1, localhost and [::1], and for the certificate's host
// names, each with or without a port; letter case is ignored.
bool is_loopback_authority(std::string_view authority);

// Adds the host names of the loaded certificate to the accepted names.
void add_certificate_host_names(const std::vector<std::string>& names);

}  // namespace fontdock::http
