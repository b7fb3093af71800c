// Records made from the session's evidence: the wire form of the session bundle, and the
// event-bundle mint request of one recorded guard decision.
#pragma once

#include <string_view>

#include "proofwire/records.h"
#include "vuz_core/bundle.h"

namespace talmo::proofwire {

// Every member of the session bundle; artifacts lose their work-graph causes, and the four lists
// are empty lists (never absent) when the bundle has none.
Bundle ProjectBundle(const vuz_core::Bundle& bundle);

// The mint request of `decision`: its event id is SafeEventBundleID of the decision id, its kind
// the decision's kind ("decision" when it has none), and the resources it used are sorted into
// skills, capabilities, assets and credentials by their exact kind; other kinds are left out.
EventBundleMintRequest ProjectEventBundleRequest(std::string_view project_id, std::string_view session_id,
                                                 std::string_view minter_address,
                                                 const vuz_core::PermissionDecision& decision,
                                                 const EventBundlePolicy& policy);

}  // namespace talmo::proofwire
