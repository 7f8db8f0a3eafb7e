#include "file-set.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "filename.h"
#include "xalloc.h"

namespace {

// Where the probe for DEV and INO starts in SET. Blocks of eight consecutive inode numbers
// (a run's new files mostly get consecutive ones) keep their order within a block of eight
// slots, so that records made one after another share a few cache lines; the blocks
// themselves are spread over the table by Fibonacci hashing, so that numbers in long runs,
// in strides or far apart never pile up in one place, as they would if whole runs kept
// their order.
size_t first_slot(struct file_set const *set, dev_t dev, ino_t ino) {
  uint64_t const key =
      static_cast<uint64_t>(ino) + static_cast<uint64_t>(dev) * UINT64_C(0x9E3779B97F4A7C15);
  uint64_t const block = ((key >> 3) * UINT64_C(0x9E3779B97F4A7C15)) >> (set->shift + 3);
  return static_cast<size_t>(block << 3 | (key & 7));
}

char const *name_of(struct file_set const *set, file_set_slot const &slot) {
  return set->names + slot.name - 1;
}

// Gives SET room for N_SLOTS slots (a power of two) and puts every record in its new place.
void resize(struct file_set *set, size_t n_slots) {
  file_set_slot *const old = set->slots;
  size_t const n_old = set->n_slots;
  set->slots = static_cast<file_set_slot *>(calloc(n_slots, sizeof *set->slots));
  if (set->slots == nullptr)
    xalloc_die();
  set->n_slots = n_slots;
  set->shift = 64;
  for (size_t n = n_slots; 1 < n; n >>= 1)
    set->shift--;
  size_t const mask = n_slots - 1;
  for (size_t i = 0; i < n_old; i++) {
    if (old[i].name == 0)
      continue;
    size_t at = first_slot(set, old[i].dev, old[i].ino);
    while (set->slots[at].name != 0)
      at = (at + 1) & mask;
    set->slots[at] = old[i];
  }
  free(old);
}

} // namespace

file_set *file_set_new(size_t expected) {
  auto *set = static_cast<file_set *>(xmalloc(sizeof(file_set)));
  *set = {nullptr, 0, 64, 0, nullptr, 0, 0};
  // Half full at most: a probe then rarely looks at more than two slots.
  size_t n_slots = 16;
  while (n_slots / 2 < expected && n_slots < SIZE_MAX / 4 / sizeof(file_set_slot))
    n_slots *= 2;
  resize(set, n_slots);
  return set;
}

void file_set_free(struct file_set *set) {
  if (set == nullptr)
    return;
  free(set->slots);
  free(set->names);
  free(set);
}

void record_file(struct file_set *set, char const *file, struct stat const *stats) {
  if (set == nullptr)
    return;
  if (set->n_slots / 2 <= set->n_used)
    resize(set, set->n_slots * 2);
  size_t const mask = set->n_slots - 1;
  size_t at = first_slot(set, stats->st_dev, stats->st_ino);
  for (; set->slots[at].name != 0; at = (at + 1) & mask) {
    file_set_slot const &slot = set->slots[at];
    if (slot.ino == stats->st_ino && slot.dev == stats->st_dev &&
        strcmp(name_of(set, slot), file) == 0)
      return;
  }
  size_t const len = strlen(file) + 1;
  if (set->names_room - set->names_used < len) {
    size_t room = set->names_room < 4096 ? 4096 : set->names_room;
    while (room - set->names_used < len)
      room = room * 2;
    set->names = static_cast<char *>(xrealloc(set->names, room));
    set->names_room = room;
  }
  memcpy(set->names + set->names_used, file, len);
  set->slots[at] = {stats->st_dev, stats->st_ino, set->names_used + 1};
  set->names_used += len;
  set->n_used++;
}

file_seen seen_file(struct file_set const *set, char const *file, struct stat const *stats) {
  if (set == nullptr)
    return file_seen::NO;
  size_t const mask = set->n_slots - 1;
  for (size_t at = first_slot(set, stats->st_dev, stats->st_ino); set->slots[at].name != 0;
       at = (at + 1) & mask) {
    file_set_slot const &slot = set->slots[at];
    if (slot.ino != stats->st_ino || slot.dev != stats->st_dev)
      continue;
    // The same text names the same entry; only another spelling needs the file system.
    char const *const recorded = name_of(set, slot);
    if (strcmp(recorded, file) == 0)
      return file_seen::YES;
    switch (same_name(recorded, file)) {
    case name_match::SAME:
      return file_seen::YES;
    case name_match::FAILED:
      return file_seen::FAILED;
    case name_match::DIFFERENT:
      break;
    }
  }
  return file_seen::NO;
}
