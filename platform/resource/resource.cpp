#include "platform/resource/resource.h"

#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

struct ResourceSet {
  std::string klass;
  uint32_t mandatory = 0;
  uint32_t optional = 0;
  uint32_t mode = 0;
  ResourceGrantCallback grant_callback = nullptr;
  void* user_data = nullptr;
  bool audio_configured = false;
  std::string audio_group;
  pid_t audio_pid = 0;
  bool has_audio_stream = false;
  std::string audio_stream;
  int acquire_count = 0;
  int answer_count = 0;
};

namespace {

// Sets are never destroyed by their owners; keeping them here makes that
// ownership explicit and keeps pending answers pointing at live sets.
std::vector<std::unique_ptr<ResourceSet>> sets;

struct PendingAnswer {
  ResourceSet* set;
  uint32_t granted;
};

// Unsigned decimal (or 0x hex) from the environment; `fallback` when unset,
// empty or not a number.
unsigned long env_number(const char* name, unsigned long fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 0);
  if (errno != 0 || *end != '\0' || text[0] == '-') return fallback;
  return value;
}

gboolean deliver_answer(gpointer data) {
  std::unique_ptr<PendingAnswer> answer(static_cast<PendingAnswer*>(data));
  ResourceSet* set = answer->set;
  ++set->answer_count;
  g_debug("resource set '%s' granted 0x%x", set->klass.c_str(), answer->granted);
  if (set->grant_callback) set->grant_callback(set, answer->granted, set->user_data);
  return G_SOURCE_REMOVE;
}

}  // namespace

ResourceSet* resource_set_create(const char* klass, uint32_t mandatory, uint32_t optional,
                                 uint32_t mode, ResourceGrantCallback grant_callback,
                                 void* user_data) {
  if (!klass) return nullptr;
  auto set = std::make_unique<ResourceSet>();
  set->klass = klass;
  set->mandatory = mandatory;
  set->optional = optional;
  set->mode = mode;
  set->grant_callback = grant_callback;
  set->user_data = user_data;
  sets.push_back(std::move(set));
  return sets.back().get();
}

bool resource_set_configure_audio(ResourceSet* set, const char* group, pid_t pid,
                                  const char* stream) {
  if (!set || !group) return false;
  set->audio_configured = true;
  set->audio_group = group;
  set->audio_pid = pid;
  set->has_audio_stream = stream != nullptr;
  set->audio_stream = stream ? stream : "";
  return true;
}

bool resource_set_acquire(ResourceSet* set) {
  if (!set) return false;
  ++set->acquire_count;
  const auto wanted = static_cast<uint32_t>(env_number("LUMIVANE_RESOURCE_GRANT", 3));
  const unsigned long delay_ms = env_number("LUMIVANE_RESOURCE_DELAY_MS", 0);
  auto* answer = new PendingAnswer{set, wanted & (set->mandatory | set->optional)};
  // Always through a source on the default context, so that the answer never
  // arrives inside this call, just as from the policy daemon. At the default
  // priority, as the daemon's D-Bus traffic would be: a busy default-priority
  // source (X events during a burst of input) must not hold the answer back.
  g_timeout_add(static_cast<guint>(delay_ms > G_MAXUINT ? G_MAXUINT : delay_ms), deliver_answer,
                answer);
  return true;
}

ResourceSetInfo resource_set_info(const ResourceSet* set) {
  return ResourceSetInfo{
      set->klass.c_str(),
      set->mandatory,
      set->optional,
      set->mode,
      set->audio_configured ? set->audio_group.c_str() : nullptr,
      set->audio_pid,
      set->has_audio_stream ? set->audio_stream.c_str() : nullptr,
      set->acquire_count,
      set->answer_count,
  };
}

int resource_set_count() { return static_cast<int>(sets.size()); }
