/*
 * Fills a fake service with sample data in two steps: the routes are registered first, then the
 * account behind them is populated. Organisations, workspaces and shares go in under one account
 * update, and the file trees follow node by node through add_fake_node. The records are tied
 * together by plain strings: a workspace names its organisation's domain, a share its
 * organisation's id, and a node the id of its workspace or share. The "/connect" page works on the
 * same account, so it can approve a request found there.
 */
#include "support/fake_kestro/demo_account.h"

#include <fmt/format.h>

#include <string>

#include "support/fake_kestro/routes/event_routes.h"
#include "support/fake_kestro/routes/oauth_routes.h"
#include "support/fake_kestro/routes/org_routes.h"
#include "support/fake_kestro/routes/share_routes.h"
#include "support/fake_kestro/routes/storage_routes.h"
#include "support/fake_kestro/routes/upload_routes.h"
#include "support/fake_kestro/routes/user_routes.h"
#include "support/fake_kestro/routes/workspace_routes.h"

namespace kestro::testing {
namespace {

// Escapes what the page below needs: text between tags and inside double-quoted attributes. A
// single quote passes unchanged, so the result must not go into a single-quoted attribute. For
// example "a&b" becomes "a&amp;b".
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The service's sign-in page: the user approves at once; the page leads back to the application.
FakeResponse connect_page(FakeKestro& fake, const RecordedRequest& request) {
  // A missing parameter becomes an empty id and takes the same path as an unknown one.
  const std::string id = request.query_value("auth_request_id").value_or("");
  std::string state;
  // The state is copied out before the approval, in a separate access to the account; it stays
  // empty if no request has this id.
  fake.account().read([&](const AccountData& data) {
    for (const FakeAuthRequest& pending : data.auth_requests) {
      if (pending.id == id) state = pending.state;
    }
  });
  const std::optional<std::string> code = approve_auth_request(fake.account(), id);
  if (!code) return FakeResponse::text("Unknown or finished sign-in request", 404);
  const std::string callback = "kestro://callback?code=" + *code + "&state=" + state;
  // The link appears three times, as redirect, anchor and text to copy. Its "&" before "state"
  // always needs the escaping.
  FakeResponse page = FakeResponse::text(fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Kestro demo sign-in</title>"
      "<meta http-equiv=\"refresh\" content=\"0;url={0}\"></head><body>"
      "<h1>Signed in to the demo account</h1>"
      "<p><a href=\"{0}\">Return to Kestro</a></p>"
      "<p>If nothing happens, paste this into the application's sign-in screen:</p>"
      "<pre>{0}</pre></body></html>",
      html_escape(callback)));
  page.content_type = "text/html; charset=utf-8";
  return page;
}

}  // namespace

void install_demo_account(FakeKestro& fake) {
  install_oauth_routes(fake);
  install_user_routes(fake);
  install_org_routes(fake);
  install_workspace_routes(fake);
  install_share_routes(fake);
  install_storage_routes(fake);
  install_upload_routes(fake);
  install_event_routes(fake);
  // The handler keeps a reference to the server object that holds it, which is valid because
  // FakeKestro stops serving before its account is destroyed.
  fake.on("GET", "/connect",
          [&fake](const RecordedRequest& request) { return connect_page(fake, request); });

  const char* org_names[] = {"Acme Studio", "Northwind Research", "Blue Harbour"};
  // The user's role in each: the service shows the billing (credit usage) only to an owner or
  // an administrator, and the plan in the list is the one the credit usage names.
  const char* roles[] = {"owner", "admin", "member"};
  fake.account().update([&](AccountData& data) {
    // The loop bound must match the lengths of both arrays above. The ids and domains made here,
    // org-1 with demo-1 and so on, are repeated as text by the workspaces and shares below.
    for (int o = 0; o < 3; ++o) {
      FakeOrg org;
      org.id = fmt::format("org-{}", o + 1);
      org.domain = fmt::format("demo-{}", o + 1);
      org.name = org_names[o];
      org.user_permission = roles[o];
      const FakeCreditUsage usage;
      org.plan = usage.plan;
      // Of the three, only "Blue Harbour" is left without credit usage, though its plan is set.
      if (org.user_permission != "member") org.credit_usage = usage;
      data.orgs.push_back(org);
    }
    const char* workspaces[][2] = {{"ws-design", "Design"},
                                   {"ws-marketing", "Marketing"},
                                   {"ws-lab", "Lab notes"},
                                   {"ws-archive", "Archive"}};
    for (int w = 0; w < 4; ++w) {
      FakeWorkspace workspace;
      workspace.id = workspaces[w][0];
      workspace.folder_name = workspaces[w][1];
      workspace.name = workspaces[w][1];
      workspace.user_status = "joined";
      // Deals the workspaces round the three organisations: w = 0, 1, 2, 3 gives demo-1, demo-2,
      // demo-3, demo-1, so the first one has two.
      workspace.org_domain = fmt::format("demo-{}", w % 3 + 1);
      data.workspaces.push_back(workspace);
    }
    const char* shares[][2] = {{"share-clients", "Client deliveries"},
                               {"share-press", "Press kit"}};
    for (const auto& entry : shares) {
      FakeShare share;
      share.id = entry[0];
      share.title = entry[1];
      share.user_status = "joined";
      share.parent_org = "org-1";
      data.shares.push_back(share);
    }
  });

  // Per workspace: 8 folders of 6 subfolders of 15 files (776 nodes); per share 40 files.
  for (const char* workspace : {"ws-design", "ws-marketing", "ws-lab", "ws-archive"}) {
    for (int a = 1; a <= 8; ++a) {
      // Ids grow from the parent's, which keeps them distinct across workspaces: ws-lab-f2, then
      // ws-lab-f2-3, then ws-lab-f2-3-15.
      const std::string top = fmt::format("{}-f{}", workspace, a);
      add_fake_node(fake.account(), workspace, top, "", fmt::format("Project {}", a), true);
      for (int b = 1; b <= 6; ++b) {
        const std::string sub = fmt::format("{}-{}", top, b);
        add_fake_node(fake.account(), workspace, sub, top, fmt::format("Part {}", b), true);
        for (int c = 1; c <= 15; ++c) {
          // The name is padded to two digits so that sorting by text keeps the number order; the
          // id is not padded.
          add_fake_node(fake.account(), workspace, fmt::format("{}-{}", sub, c), sub,
                        fmt::format("notes-{:02d}.txt", c), false);
        }
      }
    }
  }
  for (const char* share : {"share-clients", "share-press"}) {
    for (int c = 1; c <= 40; ++c) {
      add_fake_node(fake.account(), share, fmt::format("{}-{}", share, c), "",
                    fmt::format("delivery-{:02d}.pdf", c), false);
    }
  }
}

}  // namespace kestro::testing
