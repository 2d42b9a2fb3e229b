// The domain's custom action: every selected workspace, share, folder or file opens on its
// page of the service's web application, through the opener (the desktop's URL handler,
// started without waiting). Organisations, the root, the working set, "Shared with me" and
// phantom items have no page.
//
// The page's host is the web domain, below the organisation's domain when that is known and
// made of DNS labels; every path segment and the folder query value are percent-encoded, so no
// name or identifier can change what the URL addresses. An item that cannot be resolved, or
// an opener that fails, is logged and the next item goes on; nothing fails for the system.
//
// Runs synchronously on the calling thread, one pooled connection per item.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::extension {

// "https://<org>.<web domain>" or "https://<web domain>"; none when the web domain setting is
// unusable.
std::optional<std::string> web_url_base(const std::optional<std::string>& org_domain);

// The page of one item, or none.
std::optional<std::string> page_url_for_identifier(std::string_view identifier);

void perform_action(const std::vector<std::string>& identifiers);

}  // namespace kestro::extension
