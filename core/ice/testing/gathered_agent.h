// An agent that gathered its host candidates on one loopback address, with
// its candidate lines as signalling would carry them.
#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/ice/agent.h"
#include "core/ice/agent_options.h"

namespace brindlex::ice::testing {

// Make returns only once gathering has ended, with lines filled in. Passing the lines of one
// instance to Learn on another, and the reverse, gives two agents each other's candidates without
// a signalling channel.
struct GatheredAgent {
  std::shared_ptr<Agent> agent;
  std::vector<std::string> lines;

  static Result<GatheredAgent> Make(const std::string& ip_text, std::vector<AgentOption> options = {}) {
    auto ip = net::IPAddr::Parse(ip_text);
    if (!ip) return Fail(NewError("bad address " + ip_text));
    AgentConfig config;
    config.IncludeLoopback = true;
    config.IPFilter = [want = *ip](const net::IPAddr& got) { return got.Unmap() == want; };
    config.CandidateTypes = {CandidateType::kHost};
    config.NetworkTypes = {ip->Is4() ? NetworkType::kUDP4 : NetworkType::kUDP6};
    config.MulticastDNSMode = MulticastDNSMode::kDisabled;
    auto made = newAgentFromConfig(&config, options);
    if (!made) return Fail(made.error());
    GatheredAgent out{*made, {}};
    struct Shared {
      std::mutex mu;
      std::vector<std::string> lines;
      std::promise<void> done;
    };
    // Held by the handler as well as by Make, so a callback that comes after a timeout return
    // still finds valid state.
    auto shared = std::make_shared<Shared>();
    // Installed before GatherCandidates so that no candidate is missed; a null candidate marks the
    // end of the run.
    out.agent->OnCandidate([shared](const std::shared_ptr<Candidate>& c) {
      std::lock_guard lock(shared->mu);
      if (c) {
        shared->lines.push_back(c->Marshal());
      } else {
        // A promise can be set only once, so this handler serves a single gathering run.
        shared->done.set_value();
      }
    });
    if (Error err = out.agent->GatherCandidates()) return Fail(err);
    if (shared->done.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      return Fail(NewError("gathering did not end"));
    }
    // The handler stays installed and may still run, so the lines are copied under the lock.
    std::lock_guard lock(shared->mu);
    out.lines = shared->lines;
    if (out.lines.empty()) return Fail(NewError("no candidate on " + ip_text));
    return out;
  }

  // Stops at the first line that fails to parse or to be added; the candidates added before it
  // stay with the agent.
  Error Learn(const std::vector<std::string>& remote_lines) {
    for (const std::string& line : remote_lines) {
      auto c = UnmarshalCandidate(line);
      if (!c) return c.error();
      if (Error err = agent->AddRemoteCandidate(*c)) return err;
    }
    return {};
  }
};

}  // namespace brindlex::ice::testing
