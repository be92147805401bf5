// bindListener: the host preference turned into listening sockets.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/http/Listener.hpp"
#include "platform/text/Digits.hpp"

namespace kelm::http {
namespace {

// A socket address of either family. The storage starts zeroed, so the port is 0 until setPort
// fills it in; `v6Only` matters only to IPv6 sockets.
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    bool v6Only = false;
};

Address wildcard6(bool v6Only) {
    Address a;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    a.length = sizeof(sockaddr_in6);
    a.v6Only = v6Only;
    return a;
}

Address wildcard4() {
    Address a;
    auto* in4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_ANY);
    a.length = sizeof(sockaddr_in);
    return a;
}

// Writes the port in network byte order into the field of the address's own family. The family
// must therefore be set first.
void setPort(Address& a, int port) {
    const auto net = htons(static_cast<std::uint16_t>(port));
    if (a.storage.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port = net;
    } else {
        reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port = net;
    }
}

std::string addressText(const sockaddr_storage& storage) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (storage.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + text::decimal(ntohs(in6->sin6_port));
    }
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + text::decimal(ntohs(in4->sin_port));
}

// `local` is what getsockname reports after the bind, so it holds the real port even when port 0
// was asked for.
struct Bound {
    io::UniqueFd fd;
    sockaddr_storage local{};
};

// One listening socket on the address; the errno of the failing step otherwise.
std::expected<Bound, int> listenOn(const Address& a) {
    const int family = a.storage.ss_family;
    // Non-blocking, so an accept with nobody waiting returns at once; close-on-exec, so a program
    // started by exec does not inherit the socket.
    io::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(errno);
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT. A
    // failure here is not fatal.
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6) {
        const int v6Only = a.v6Only ? 1 : 0;
        // Set explicitly both ways, because the default is a system setting, and before bind,
        // after which it can no longer be changed.
        if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only) != 0) {
            return std::unexpected(errno);
        }
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) != 0) {
        // errno is copied into the result before `fd` is destroyed, so the clean-up cannot alter
        // the reported reason.
        return std::unexpected(errno);
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) return std::unexpected(errno);
    Bound bound;
    socklen_t length = sizeof bound.local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound.local), &length) != 0) {
        return std::unexpected(errno);
    }
    bound.fd = std::move(fd);
    return bound;
}

int boundPort(const sockaddr_storage& local) {
    if (local.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
}

// The addresses getaddrinfo gives for a host name or literal, duplicates dropped. IPv6
// addresses are bound IPv6-only so that a name giving "::" and "0.0.0.0" binds both.
std::expected<std::vector<Address>, std::string> resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
        // EAI_SYSTEM means that the actual reason is in errno; the other codes have their own
        // texts.
        return std::unexpected(std::string(rc == EAI_SYSTEM ? std::strerror(errno)
                                                            : ::gai_strerror(rc)));
    }
    std::vector<Address> addresses;
    for (addrinfo* i = found; i != nullptr; i = i->ai_next) {
        if (i->ai_family != AF_INET && i->ai_family != AF_INET6) continue;
        Address a;
        std::memcpy(&a.storage, i->ai_addr, i->ai_addrlen);
        a.length = static_cast<socklen_t>(i->ai_addrlen);
        // An IPv4-mapped address can only be bound with IPv4 clients admitted.
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ai_addr);
        // The family test comes first, so `in6` is read only when the entry really is IPv6.
        a.v6Only = i->ai_family == AF_INET6 && !IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr);
        bool seen = false;
        for (const auto& b : addresses) {
            // No service was passed to getaddrinfo, so the ports do not differ yet and equal
            // addresses compare equal byte for byte.
            seen = seen || (b.length == a.length && std::memcmp(&b.storage, &a.storage, a.length) == 0);
        }
        if (!seen) addresses.push_back(a);
    }
    ::freeaddrinfo(found);
    if (addresses.empty()) return std::unexpected(std::string("no IPv4 or IPv6 address"));
    return addresses;
}

// Another spelling of "::" ("::0", "0::0", "0:0:0:0:0:0:0:0"), which binds as "::" does.
bool spellsIpv6Wildcard(const std::string& host) {
    in6_addr address{};
    // inet_pton takes numeric literals only, so a host name never matches. Without this test "::0"
    // would go through resolve and be bound IPv6-only.
    return ::inet_pton(AF_INET6, host.c_str(), &address) == 1 && IN6_IS_ADDR_UNSPECIFIED(&address);
}

}  // namespace

std::expected<Listener, std::string> bindListener(std::string_view hostView, std::int64_t port) {
    const std::string host(hostView);
    const std::string where = host + ":" + text::decimal(port);
    auto failure = [&](const std::string& reason) {
        return std::unexpected("cannot listen on " + where + ": " + reason);
    };
    // Checked before setPort narrows the port to 16 bits, where 65536 would turn into 0 and ask
    // for an ephemeral port.
    if (port < 0 || port > 65535) return failure("the port is outside 0..65535");

    // A wildcard that may fall back to IPv4 when the kernel has no IPv6 at all.
    bool dualStackWildcard = false;
    std::vector<Address> addresses;
    if (host == "::" || host == "*" || host == "*6" || spellsIpv6Wildcard(host)) {
        addresses.push_back(wildcard6(false));
        dualStackWildcard = true;
    } else if (host == "!6") {
        // dualStackWildcard stays false, so without IPv6 this fails and does not fall back to
        // IPv4.
        addresses.push_back(wildcard6(true));
    } else if (host == "*4" || host == "!4") {
        addresses.push_back(wildcard4());
    } else {
        auto resolved = resolve(host);
        if (!resolved) return failure("cannot resolve the host: " + resolved.error());
        addresses = std::move(*resolved);
    }

    Listener listener;
    // Starts as the requested port and becomes the real one after the first bind: asked for 0 and
    // given 40001, the next address is bound to 40001.
    int boundTo = static_cast<int>(port);
    std::optional<int> skipped;
    for (Address& a : addresses) {
        setPort(a, boundTo);
        auto bound = listenOn(a);
        // Only a missing address family leads to the fallback; a port already in use, for example,
        // is still reported as an error.
        if (!bound && dualStackWildcard && bound.error() == EAFNOSUPPORT) {
            Address v4 = wildcard4();
            setPort(v4, boundTo);
            bound = listenOn(v4);
        }
        if (!bound) {
            // An address of a family this machine cannot use (e.g. ::1 without IPv6) is
            // skipped as long as another address of the host binds.
            const int error = bound.error();
            // Any other error, such as EADDRINUSE, fails the whole call, even when earlier
            // addresses have bound. A host with a single address has nothing to fall back on and
            // reports its error directly.
            if (addresses.size() > 1 && (error == EADDRNOTAVAIL || error == EAFNOSUPPORT)) {
                skipped = error;
                continue;
            }
            return failure(addressText(a.storage) + ": " + std::strerror(error));
        }
        // With port 0 the first socket picks the port and the others follow it.
        boundTo = boundPort(bound->local);
        if (!listener.address.empty()) listener.address += ", ";
        listener.address += addressText(bound->local);
        listener.sockets.push_back(std::move(bound->fd));
    }
    // Reached when every address was skipped; the reason given is that of the last one.
    if (listener.sockets.empty()) return failure(std::strerror(skipped.value_or(EADDRNOTAVAIL)));
    listener.port = boundTo;
    return listener;
}

}  // namespace kelm::http
