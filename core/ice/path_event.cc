/*
 * Sends path events to an observer on the calling thread, filling pair events from the pair's own
 * fields.
 */
#include "core/ice/path_event.h"

#include "core/ice/candidate_pair.h"

namespace brindlex::ice {

void observePath(PathObserver* observer, const PathEvent& event) {
  if (observer) observer->ObserveICEPath(event);
}

void observePair(PathObserver* observer, std::string_view kind, const CandidatePair* pair) {
  if (!observer || !pair) return;
  PathEvent event;
  event.Kind = std::string(kind);
  event.Local = pair->Local;
  event.Remote = pair->Remote;
  event.PairID = pair->ID();
  if (kind == "pair_selected" && pair->Local) {
    // A missing socket must leave the field empty: a null pointer stored in the any would still
    // make has_value() true.
    if (auto socket = pair->Local->socket()) event.Socket = socket;
  }
  observer->ObserveICEPath(event);
}

}  // namespace brindlex::ice
