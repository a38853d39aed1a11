/*
 * Turns configuration values into closures that are later applied to an Agent, each writing its
 * value into fields and reporting an Error. Most go through DuringConstruction, which refuses an
 * agent already built; SetField adds a plain assignment on top of it. WithUrls bypasses that guard
 * and so also works on a built agent. Options that check a value in their own lambda do so before
 * assigning, so a refusal leaves the field as it was. Applying an assigning option twice keeps the
 * later value, while address rewrite rules go to a helper that appends.
 */
#include "core/ice/agent_options.h"

#include <fmt/format.h>

namespace brindlex::ice {
namespace {

// An option that refuses once the agent is built, then runs apply.
AgentOption DuringConstruction(std::function<Error(Agent&)> apply) {
  // The guard runs when the option is applied, not when it is created, so building an option
  // beforehand is fine and applying it late is what fails.
  return [apply = std::move(apply)](Agent& a) -> Error {
    if (a.constructed) return ErrAgentOptionNotUpdatable();
    return apply(a);
  };
}

// T is deduced from both the field and the value, so their types must match exactly; a Duration
// field takes a Duration. The closure keeps its own value and assigns a copy, so one option can be
// applied to several agents.
template <typename T>
AgentOption SetField(T Agent::*field, T value) {
  return DuringConstruction([field, value](Agent& a) {
    a.*field = value;
    return Error();
  });
}

}  // namespace

const Error& ErrAgentOptionNotUpdatable() {
  // Built on first use and then shared, so callers may keep the reference.
  static const Error err = NewError("option can only be set during agent construction");
  return err;
}

AgentOption WithUrls(std::vector<stun::URI> urls) {
  // Deliberately a bare lambda without the construction guard.
  return [urls = std::move(urls)](Agent& a) {
    a.urls = urls;
    return Error();
  };
}

AgentOption WithNetworkTypes(std::vector<NetworkType> types) {
  return DuringConstruction([types = std::move(types)](Agent& a) {
    // The agent stores the sanitized list, not the one passed in, and a list that cannot be
    // sanitized fails the option.
    auto sanitized = sanitizeTransportNetworkTypes(types);
    if (!sanitized) return sanitized.error();
    a.networkTypes = *sanitized;
    return Error();
  });
}

AgentOption WithLocalCredentials(std::string ufrag, std::string pwd) {
  return DuringConstruction([ufrag = std::move(ufrag), pwd = std::move(pwd)](Agent& a) {
    // The two are checked together before either is stored, so a refused pair cannot leave a new
    // ufrag beside an old password.
    if (Error err = checkLocalCredentials(ufrag, pwd)) return err;
    a.localUfrag = ufrag;
    a.localPwd = pwd;
    return Error();
  });
}

AgentOption WithCandidateTypes(std::vector<CandidateType> types) {
  return SetField(&Agent::candidateTypes, std::move(types));
}
AgentOption WithNet(std::shared_ptr<net::Net> network) { return SetField(&Agent::net, std::move(network)); }
AgentOption WithMulticastDNSMode(MulticastDNSMode mode) { return SetField(&Agent::mDNSMode, mode); }

AgentOption WithMulticastDNSHostName(std::string name) {
  return DuringConstruction([name = std::move(name)](Agent& a) {
    if (!validMulticastDNSHostName(name)) {
      return NewError("invalid mDNS HostName, must end with .local and can only contain a single '.'");
    }
    a.mDNSName = name;
    return Error();
  });
}

AgentOption WithRemoteIPFilter(std::function<bool(const net::IPAddr&)> filter) {
  return SetField(&Agent::remoteIPFilter, std::move(filter));
}
AgentOption WithIPFilter(std::function<bool(const net::IPAddr&)> filter) {
  return SetField(&Agent::ipFilter, std::move(filter));
}
AgentOption WithInterfaceFilter(std::function<bool(const std::string&)> filter) {
  return SetField(&Agent::interfaceFilter, std::move(filter));
}

AgentOption WithLoggerFactory(std::shared_ptr<net::LoggerFactory> factory) {
  return DuringConstruction([factory = std::move(factory)](Agent& a) {
    // A null factory is replaced by the default one. The logger is remade in the same step so that
    // it comes from the factory now stored.
    a.loggerFactory = factory ? factory : std::make_shared<net::DefaultLoggerFactory>();
    a.log = a.loggerFactory->NewLogger("ice");
    return Error();
  });
}

AgentOption WithPortRange(uint16_t port_min, uint16_t port_max) {
  return DuringConstruction([=](Agent& a) {
    a.portMin = port_min;
    a.portMax = port_max;
    return Error();
  });
}

AgentOption WithBindingRequestHandler(BindingRequestHandler handler) {
  return SetField(&Agent::userBindingRequestHandler, std::move(handler));
}
AgentOption WithProxyDialer(std::shared_ptr<net::ProxyDialer> dialer) {
  return SetField(&Agent::proxyDialer, std::move(dialer));
}
AgentOption WithUDPMux(std::shared_ptr<UDPMux> mux) { return SetField(&Agent::udpMux, std::move(mux)); }
AgentOption WithTCPMux(std::shared_ptr<TCPMux> mux) { return SetField(&Agent::tcpMux, std::move(mux)); }
AgentOption WithAddressRewriteRules(std::vector<AddressRewriteRule> rules) {
  // The helper's Error becomes the option's result, so a refused rule fails like a refused value
  // elsewhere.
  return DuringConstruction([rules = std::move(rules)](Agent& a) { return appendAddressRewriteRules(a, rules); });
}

AgentOption WithICELite(bool lite) { return SetField(&Agent::lite, lite); }
// Zero is stored as given. Where the timeout bounds a ".local" query,
// resolveAndAddMulticastCandidate takes 5 seconds for any value that is not positive.
AgentOption WithSTUNGatherTimeout(Duration d) { return SetField(&Agent::stunGatherTimeout, d); }
AgentOption WithRelayAcceptanceMinWait(Duration d) { return SetField(&Agent::relayAcceptanceMinWait, d); }
AgentOption WithPrflxAcceptanceMinWait(Duration d) { return SetField(&Agent::prflxAcceptanceMinWait, d); }
AgentOption WithSrflxAcceptanceMinWait(Duration d) { return SetField(&Agent::srflxAcceptanceMinWait, d); }
AgentOption WithHostAcceptanceMinWait(Duration d) { return SetField(&Agent::hostAcceptanceMinWait, d); }
AgentOption WithKeepaliveInterval(Duration d) { return SetField(&Agent::keepaliveInterval, d); }
AgentOption WithFailedTimeout(Duration d) { return SetField(&Agent::failedTimeout, d); }
AgentOption WithDisconnectedTimeout(Duration d) { return SetField(&Agent::disconnectedTimeout, d); }
AgentOption WithMaxBindingRequests(uint16_t n) { return SetField(&Agent::maxBindingRequests, n); }

AgentOption WithAutomaticRenomination(Duration interval) {
  return DuringConstruction([interval](Agent& a) {
    a.automaticRenomination = true;
    // Zero or a negative interval still turns the feature on but keeps the interval that the agent
    // already has.
    if (interval > Duration{0}) a.renominationInterval = interval;
    return Error();
  });
}

AgentOption WithNominationAttribute(uint16_t type) {
  return DuringConstruction([type](Agent& a) {
    // Refused before the assignment, so the attribute type set earlier stays in force.
    if (type == 0) return NewError("invalid nomination attribute type");
    a.nominationAttribute = type;
    return Error();
  });
}

AgentOption WithRenomination(std::function<uint32_t()> generator) {
  return DuringConstruction([generator = std::move(generator)](Agent& a) {
    // An empty function is found when the option is applied. The flag and the generator are set
    // together after this test, so this option does not enable renomination without something to
    // call.
    if (!generator) return NewError("nomination value generator cannot be nil");
    a.enableRenomination = true;
    a.nominationValueGenerator = generator;
    return Error();
  });
}

}  // namespace brindlex::ice
