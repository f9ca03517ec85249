// Methods of a checkout: the address is resolved before anything else, a watch
// connection's budget is held for the whole body and given back after it, and
// a path inside ".git" is refused to a watch connection before the body runs.
#include "host/files/checkout_method.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "host/api/errors.hpp"
#include "host/api/pipe.hpp"
#include "host/api/testutil_test.hpp"
#include "lib/testkit/testkit.hpp"

namespace qm::files {
namespace {

// The whole of a connection's budget, so that nothing more can be reserved
// while it is held; the checkout field names the one path tested.
template <class P>
struct wholeBudget {
  static constexpr int64_t budget = api::MaxReservedConn;
  static std::vector<std::string> paths(const P& p) { return {p.Checkout}; }
};

class checkoutMethod : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(folder + "/.git");
    HandleCheckout<"files.todos", wholeBudget>(
        *fx.srv, checkouts,
        [this](const Ctx&, api::Conn& c, const Place& in, const proto::CheckoutParams&) -> Result<proto::StreamResult> {
          ++ran;
          seen = in;
          // Whether anything more could be reserved while the body runs.
          auto more = c.Reserve(1);
          moreHeld = bool(more);
          if (more) (*more)();
          return proto::StreamResult{7};
        });
  }
  api::testing::Json call(api::Harness& h, const std::string& project, const std::string& checkout = "") {
    api::testing::Json p = {{"projectId", project}};
    if (!checkout.empty()) p["checkout"] = checkout;
    return api::testing::Parse(h.Call("files.todos", p.dump()));
  }

  testkit::TempDir t{"qm-checkout-method"};
  const std::string folder = t.path + "/co";
  CheckoutsFunc checkouts = [this](const proto::CheckoutParams& at) -> Result<std::string> {
    if (at.ProjectID != "p") return Fail(api::Errorf(api::CodeNotFound, "that project is not open"));
    return folder;
  };
  api::testing::Fixture fx;
  std::atomic<int> ran{0};
  Place seen;
  bool moreHeld = false;
};

TEST_F(checkoutMethod, ARefusedAddressEndsTheCallBeforeTheBody) {
  api::Harness watch(*fx.srv, "watch");
  ASSERT_TRUE(watch.Hello());
  auto r = call(watch, "nope");
  EXPECT_EQ(r["error"]["code"], "not_found") << r.dump();
  EXPECT_EQ(r["error"]["message"], "that project is not open");
  EXPECT_EQ(ran, 0);
}

TEST_F(checkoutMethod, AWatchConnectionHoldsItsBudgetForTheBodyOnly) {
  api::Harness watch(*fx.srv, "watch"), owner(*fx.srv, "owner");
  ASSERT_TRUE(watch.Hello() && owner.Hello());
  struct {
    api::Harness* h;
    bool held;
  } cases[] = {{&watch, true}, {&owner, false}, {&watch, true}};
  for (const auto& c : cases) {
    auto r = call(*c.h, "p", "src");
    ASSERT_TRUE(r.contains("result")) << r.dump();
    EXPECT_EQ(r["result"]["stream"], 7);
    EXPECT_EQ(seen.folder, folder);
    EXPECT_EQ(seen.at, (proto::CheckoutParams{"p", "", "src"}));
    // A budget not given back would refuse the third call.
    EXPECT_EQ(!moreHeld, c.held) << "the budget is held while the body runs";
  }
  EXPECT_EQ(ran, 3);
}

TEST_F(checkoutMethod, APathInsideGitIsRefusedToAWatchConnection) {
  api::Harness watch(*fx.srv, "watch"), owner(*fx.srv, "owner");
  ASSERT_TRUE(watch.Hello() && owner.Hello());
  auto refused = call(watch, "p", ".git");
  EXPECT_EQ(refused["error"]["code"], "forbidden") << refused.dump();
  EXPECT_EQ(refused["error"]["reason"], "watch_only");
  EXPECT_EQ(ran, 0);
  // The budget went back with the refusal.
  EXPECT_TRUE(call(watch, "p", "src").contains("result"));
  EXPECT_TRUE(call(owner, "p", ".git").contains("result"));
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace qm::files
