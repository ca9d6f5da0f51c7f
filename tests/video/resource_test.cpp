// The resource-policy stand-in: it answers from the main loop, never inside
// the request, with the mask the environment allows.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "platform/resource/resource.h"
#include "tests/harness/harness.h"

namespace {

struct Answer {
  ResourceSet* set;
  uint32_t granted;
};

void record_answer(ResourceSet* set, uint32_t granted, void* data) {
  static_cast<std::vector<Answer>*>(data)->push_back({set, granted});
}

bool iterate_until(const std::function<bool()>& condition) {
  return harness::wait_until([&] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return condition();
  });
}

class ResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("LUMIVANE_RESOURCE_GRANT");
    unsetenv("LUMIVANE_RESOURCE_DELAY_MS");
  }
  void TearDown() override { SetUp(); }
  std::vector<Answer> answers;
};

struct GrantCase {
  const char* env;  // nullptr: unset
  uint32_t mandatory;
  uint32_t expected;
};

class GrantMaskTest : public ResourceTest, public ::testing::WithParamInterface<GrantCase> {};

TEST_P(GrantMaskTest, AnswersLaterWithTheAllowedMask) {
  const GrantCase& c = GetParam();
  if (c.env) setenv("LUMIVANE_RESOURCE_GRANT", c.env, 1);
  ResourceSet* set = resource_set_create("player", c.mandatory, 0, 0, record_answer, &answers);
  ASSERT_NE(set, nullptr);
  ASSERT_TRUE(resource_set_acquire(set));
  EXPECT_TRUE(answers.empty()) << "answered inside resource_set_acquire";

  ASSERT_TRUE(iterate_until([&] { return !answers.empty(); }));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].set, set);
  EXPECT_EQ(answers[0].granted, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Masks, GrantMaskTest,
                         ::testing::Values(GrantCase{nullptr, 3, 3}, GrantCase{"3", 3, 3},
                                           GrantCase{"1", 3, 1}, GrantCase{"2", 3, 2},
                                           GrantCase{"0", 3, 0},
                                           // never more than the set asked for
                                           GrantCase{"7", 3, 3}, GrantCase{"3", 2, 2},
                                           // unreadable values fall back to the full grant
                                           GrantCase{"yes", 3, 3}, GrantCase{"-1", 3, 3}));

// Ordered against a marker of the loop's own: a timer of the same delay
// started just before the request becomes due no later than the answer and,
// added first, is dispatched first, however long the thread stalls. An
// answer that ignored the delay would come before it.
TEST_F(ResourceTest, DelayedAnswerComesOnlyFromTheLoopAfterTheDelay) {
  setenv("LUMIVANE_RESOURCE_DELAY_MS", "300", 1);
  struct Marker {
    const std::vector<Answer>* answers;
    bool fired = false;
    size_t answers_then = 0;
  } marker{&answers};
  g_timeout_add(300, [](gpointer data) -> gboolean {
    auto* m = static_cast<Marker*>(data);
    m->fired = true;
    m->answers_then = m->answers->size();
    return G_SOURCE_REMOVE;
  }, &marker);
  ResourceSet* set = resource_set_create("player", 3, 0, 0, record_answer, &answers);
  resource_set_acquire(set);
  EXPECT_TRUE(answers.empty()) << "answered inside resource_set_acquire";

  ASSERT_TRUE(iterate_until([&] { return marker.fired && !answers.empty(); }));
  EXPECT_EQ(marker.answers_then, 0u) << "answered before the delay";
  EXPECT_EQ(answers[0].granted, 3u);
}

TEST_F(ResourceTest, EachAcquireIsAnsweredOnceAndTheRequestIsKept) {
  const int before = resource_set_count();
  ResourceSet* set = resource_set_create("player", 3, 0, 0, record_answer, &answers);
  EXPECT_TRUE(resource_set_configure_audio(set, "lumivane", 0, nullptr));
  resource_set_acquire(set);
  resource_set_acquire(set);
  ASSERT_TRUE(iterate_until([&] { return answers.size() == 2; }));
  // Nothing further is pending.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(answers.size(), 2u);

  const ResourceSetInfo info = resource_set_info(set);
  EXPECT_STREQ(info.klass, "player");
  EXPECT_EQ(info.mandatory, 3u);
  EXPECT_STREQ(info.audio_group, "lumivane");
  EXPECT_EQ(info.audio_pid, 0);
  EXPECT_EQ(info.audio_stream, nullptr);
  EXPECT_EQ(info.acquire_count, 2);
  EXPECT_EQ(info.answer_count, 2);
  EXPECT_EQ(resource_set_count(), before + 1);
}

// A default-priority source that is ready after every poll (as the X event
// source is while input keeps coming) must not hold the answer back for ever.
TEST_F(ResourceTest, AnswerArrivesBesideAnAlwaysReadySource) {
  static GSourceFuncs always_ready = {
      [](GSource*, gint* timeout) -> gboolean {
        *timeout = -1;
        return FALSE;
      },
      [](GSource*) -> gboolean { return TRUE; },
      [](GSource*, GSourceFunc, gpointer) -> gboolean { return TRUE; },
      nullptr, nullptr, nullptr};
  GSource* busy = g_source_new(&always_ready, sizeof(GSource));
  g_source_attach(busy, nullptr);

  ResourceSet* set = resource_set_create("player", 3, 0, 0, record_answer, &answers);
  resource_set_acquire(set);
  EXPECT_TRUE(harness::wait_until([&] {
    g_main_context_iteration(nullptr, FALSE);
    return !answers.empty();
  }));
  g_source_destroy(busy);
  g_source_unref(busy);
}

TEST_F(ResourceTest, NullArgumentsAreRefused) {
  EXPECT_EQ(resource_set_create(nullptr, 3, 0, 0, record_answer, &answers), nullptr);
  EXPECT_FALSE(resource_set_acquire(nullptr));
  EXPECT_FALSE(resource_set_configure_audio(nullptr, "lumivane", 0, nullptr));
}

}  // namespace
