#include "manifest.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "diagnostics.h"
#include "durability.h"
#include "filename.h"
#include "gettext.h"
#include "host.h"
#include "quotearg.h"
#include "reports.h"
#include "xalloc.h"

namespace {

constexpr char FIRST_LINE[] = "#mtree\n";

// Entries are written in pieces of at most this many bytes, each of whole entries: a run
// of 10,000 files makes a handful of writes, and no write comes near the largest count the
// kernel takes at once.
constexpr size_t WRITE_LIMIT = 1 << 20;

// Entries held beyond this are written out before the next is added, so that a long run
// holds little memory.
constexpr size_t HOLD_LIMIT = WRITE_LIMIT;

bool needs_escape(unsigned char c) {
  return c <= ' ' || c >= 0x7f || c == '#' || c == '\\' || c == '=';
}

// Appends KEY and VALUE in BASE (8 or 10) with at least WIDTH digits: a run of many files
// formats a few numbers for each, which the general formatter would take longer over than
// the rest of the entry.
void append_number(text_buffer *out, char const *key, unsigned long long value, unsigned base = 10,
                   int width = 1) {
  char buf[32];
  char *p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + value % base);
    value /= base;
    width--;
  } while (value != 0 || width > 0);
  out->append(key);
  out->append(p, buf + sizeof buf - p);
}

void append_name(text_buffer *out, char const *key, char const *name) {
  if (name == nullptr)
    return;
  out->append(key);
  encode_name(name, strlen(name), out);
}

struct type_word {
  mode_t type;
  char const *word;
};

constexpr type_word TYPE_WORDS[] = {
    {S_IFREG, "file"}, {S_IFDIR, "dir"},   {S_IFLNK, "link"},    {S_IFIFO, "fifo"},
    {S_IFCHR, "char"}, {S_IFBLK, "block"}, {S_IFSOCK, "socket"},
};

char const *type_of(mode_t mode) {
  for (type_word const &t : TYPE_WORDS)
    if ((mode & S_IFMT) == t.type)
      return t.word;
  return "file";
}

// The name of the user (USER) or group ID in the account database, looked up once per run
// for each ID in the table *NAMES of *N entries. Null when it has none.
char const *name_of(id_name **names, size_t *n, unsigned long id, bool user) {
  for (size_t i = 0; i < *n; i++)
    if ((*names)[i].id == id)
      return (*names)[i].name;
  char const *found = nullptr;
  if (user) {
    if (struct passwd const *pw = getpwuid(id))
      found = pw->pw_name;
  } else if (struct group const *gr = getgrgid(id)) {
    found = gr->gr_name;
  }
  *names = static_cast<id_name *>(xnrealloc(*names, *n + 1, sizeof **names));
  (*names)[*n] = {id, found != nullptr ? xstrdup(found) : nullptr};
  return (*names)[(*n)++].name;
}

// What an entry of KIND records of a file that shows ST.
entry_facts facts_of(struct manifest *m, struct stat const &st, entry_kind kind) {
  entry_facts f;
  f.mode = st.st_mode;
  f.size = st.st_size;
  f.time = st.st_mtim;
  if (!m->unprivileged) {
    f.owner = {name_of(&m->users, &m->n_users, st.st_uid, true), true, st.st_uid};
    f.group = {name_of(&m->groups, &m->n_groups, st.st_gid, false), true, st.st_gid};
    return f;
  }
  asked_attributes const &a = m->asked;
  mode_t const type = st.st_mode & S_IFMT;
  mode_t const shown = st.st_mode & 07777;
  switch (kind) {
  case entry_kind::FILE:
    f.owner = a.owner;
    f.group = a.group;
    f.mode = type | a.file_mode;
    break;
  case entry_kind::DIRECTORY:
    f.owner = a.owner;
    f.group = a.group;
    f.mode = type | (shown & ~a.dir_mode_bits) | (a.dir_mode & a.dir_mode_bits);
    break;
  case entry_kind::ANCESTOR:
    f.owner = {"root", true, 0};
    f.group = {"root", true, 0};
    break;
  case entry_kind::BACKUP:
    f.owner = a.owner;
    f.group = a.group;
    break;
  }
  return f;
}

// The recorded name of DEST in *REL; false when it is outside the root.
bool recorded_name(struct manifest *m, char const *dest, text_buffer *rel) {
  lexical_absolute(m->cwd.c_str(), dest, &m->abs_scratch);
  return name_under_root(m->root.c_str(), m->abs_scratch.c_str(), rel);
}

void report_outside(struct manifest *m, char const *dest) {
  error(0, 0, _("%s is outside the manifest root %s"), quote_n(0, dest),
        quote_n(1, m->root.c_str()));
}

void hold(struct manifest *m, char const *dest) {
  if (m->n_entries == m->entries_room) {
    m->entries_room = m->entries_room * 2 + 16;
    m->entries =
        static_cast<manifest::held *>(xnrealloc(m->entries, m->entries_room, sizeof *m->entries));
  }
  m->entries[m->n_entries++] = {m->pending.size(), m->dests.size()};
  m->dests.append(dest, strlen(dest) + 1);
}

void forget_held(struct manifest *m) {
  m->n_entries = 0;
  m->pending.clear();
  m->dests.clear();
}

// Adds the entry of REL with FACTS for DEST, writing out what is held first when it is
// much.
void add_entry(struct manifest *m, char const *dest, text_buffer const &rel,
               entry_facts const &facts) {
  if (HOLD_LIMIT <= m->pending.size() && !manifest_flush(m))
    m->lost = true;
  format_entry(rel.data(), rel.size(), facts, &m->pending);
  hold(m, dest);
}

// Writes the N bytes of DATA at OFFSET of the file open on FD for appending, which would
// append what pwrite writes. False with errno set.
bool write_at(int fd, char const *data, size_t n, off_t offset) {
  int const flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0)
    return false;
  bool const ok = pwrite(fd, data, n, offset) == static_cast<ssize_t>(n);
  int const saved = errno;
  if (fcntl(fd, F_SETFL, flags) != 0)
    return false;
  errno = saved;
  return ok;
}

// Turns the last CUT bytes this descriptor wrote, the start of an entry that the file could
// not take whole, into a line of its own that readers skip: '#'s, and a newline in place of
// the last of them. Bytes other runs appended after them are left alone. False with errno
// set.
bool blank_out_cut(int fd, size_t cut) {
  // After an appending write the descriptor's offset is the end of what it wrote.
  off_t const end = lseek(fd, 0, SEEK_CUR);
  if (end < 0 || static_cast<size_t>(end) < cut)
    return false;
  char *filler = xcharalloc(cut);
  memset(filler, '#', cut);
  filler[cut - 1] = '\n';
  bool const ok = write_at(fd, filler, cut, end - static_cast<off_t>(cut));
  int const saved = errno;
  free(filler);
  errno = saved;
  return ok;
}

// The directory the file NAME is in, opened for reading; none, with errno set, when it
// cannot be opened.
unique_fd open_parent(char const *name) {
  char *dir_name = mdir_name(name);
  if (dir_name == nullptr)
    return unique_fd();
  unique_fd dir(open_safer(dir_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int const saved = errno;
  free(dir_name);
  errno = saved;
  return dir;
}

// Makes the entry of the file NAME in its directory durable. False with errno set.
bool sync_parent(char const *name) {
  unique_fd dir = open_parent(name);
  if (!dir.valid())
    return false;
  int const err = sync_directory(dir.get());
  errno = err;
  return err == 0;
}

} // namespace

text_buffer::~text_buffer() {
  free(data_);
}

void text_buffer::append(char const *bytes, size_t n) {
  if (room_ - len_ <= n) {
    room_ = (len_ + n) * 2 + 64;
    data_ = static_cast<char *>(xrealloc(data_, room_));
  }
  memcpy(data_ + len_, bytes, n);
  len_ += n;
}

void text_buffer::append(char const *string) {
  append(string, strlen(string));
}

char const *text_buffer::c_str() {
  push('\0');
  len_--;
  return data_;
}

manifest::~manifest() {
  forget_held(this);
  free(entries);
  for (size_t i = 0; i < n_users; i++)
    free(users[i].name);
  for (size_t i = 0; i < n_groups; i++)
    free(groups[i].name);
  free(users);
  free(groups);
}

void encode_name(char const *name, size_t n, text_buffer *out) {
  size_t plain = 0; // the start of the bytes not yet appended, which need no escape
  for (size_t i = 0; i < n; i++) {
    unsigned char const c = name[i];
    if (!needs_escape(c))
      continue;
    out->append(name + plain, i - plain);
    plain = i + 1;
    char const escaped[] = {'\\', static_cast<char>('0' + (c >> 6)),
                            static_cast<char>('0' + ((c >> 3) & 7)),
                            static_cast<char>('0' + (c & 7))};
    out->append(escaped, sizeof escaped);
  }
  out->append(name + plain, n - plain);
}

void lexical_absolute(char const *cwd, char const *name, text_buffer *out) {
  out->clear();
  auto take = [out](char const *path) {
    for (char const *p = path; *p != '\0';) {
      char const *end = strchrnul(p, '/');
      size_t const len = end - p;
      char const *c = p;
      p = *end == '/' ? end + 1 : end;
      if (len == 0 || (len == 1 && c[0] == '.'))
        continue;
      if (len == 2 && c[0] == '.' && c[1] == '.') {
        size_t k = out->size();
        while (k != 0 && out->data()[k - 1] != '/')
          k--;
        out->truncate(k == 0 ? 0 : k - 1);
        continue;
      }
      out->push('/');
      out->append(c, len);
    }
  };
  if (name[0] != '/')
    take(cwd);
  take(name);
  if (out->size() == 0)
    out->push('/');
}

bool name_under_root(char const *root, char const *abs, text_buffer *rel) {
  rel->clear();
  size_t const root_len = strcmp(root, "/") == 0 ? 0 : strlen(root);
  if (strncmp(abs, root, root_len) != 0)
    return false;
  char const *rest = abs + root_len;
  if (strcmp(rest, "/") == 0 || *rest == '\0') {
    rel->push('.');
    return true;
  }
  if (rest[0] != '/')
    return false;
  rel->push('.');
  rel->append(rest);
  return true;
}

void format_entry(char const *rel, size_t rel_len, entry_facts const &facts, text_buffer *out) {
  encode_name(rel, rel_len, out);
  out->append(" type=");
  out->append(type_of(facts.mode));
  append_number(out, " mode=0", facts.mode & 07777, 8, 4);
  append_name(out, " uname=", facts.owner.name);
  append_name(out, " gname=", facts.group.name);
  if (facts.owner.has_id)
    append_number(out, " uid=", facts.owner.id);
  if (facts.group.has_id)
    append_number(out, " gid=", facts.group.id);
  if (S_ISREG(facts.mode))
    append_number(out, " size=", facts.size);
  if (S_ISLNK(facts.mode)) {
    out->append(" link=");
    encode_name(facts.link, facts.link_len, out);
  }
  append_number(out, " time=", facts.time.tv_sec);
  append_number(out, ".", facts.time.tv_nsec, 10, 9);
  out->push('\n');
}
manifest_opening manifest_open(struct manifest *m, char const *name, mode_t caller_umask) {
  m->name = name;
  constexpr int FLAGS = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  for (;;) {
    int fd = open_safer(name, FLAGS);
    if (0 <= fd) {
      m->fd.reset(fd);
      // Another user who can write the directory may have put a second name of someone
      // else's file there, or a device: only a file of this one name is appended to, and
      // only a regular file takes each write whole.
      struct stat st;
      if (fstat(fd, &st) != 0)
        return manifest_opening::FAILED;
      if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
        return manifest_opening::NOT_PLAIN;
      // An empty manifest (made by the caller) gets its first line at its start, not at its
      // end: every run that finds it empty writes the same line to the same place before
      // it appends anything, so however many do, the line is there once, and first.
      if (st.st_size == 0 && !write_at(fd, FIRST_LINE, sizeof FIRST_LINE - 1, 0))
        return manifest_opening::FAILED;
      return manifest_opening::OPEN;
    }
    if (errno != ENOENT)
      return manifest_opening::FAILED;
    // A new manifest appears under its name with its first line already in it: a run
    // appending to it at once never writes ahead of that line.
    unique_fd dir = open_parent(name);
    if (!dir.valid())
      return manifest_opening::FAILED;
    mode_t const mode = (S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH) & ~caller_umask;
    unique_fd made;
    host_result const r = create_unnamed(dir.get(), mode, &fd);
    char const *base = last_component(name);
    if (r == host_result::DONE) {
      made.reset(fd);
      naming_way way = naming_way::DESCRIPTOR;
      if (full_write(fd, FIRST_LINE, sizeof FIRST_LINE - 1) != sizeof FIRST_LINE - 1)
        return manifest_opening::FAILED;
      host_result const linked = link_unnamed(fd, dir.get(), base, &way);
      if (linked == host_result::DONE) {
        if (fcntl(fd, F_SETFL, O_APPEND) != 0)
          return manifest_opening::FAILED;
        m->fd.reset(made.release());
        m->created = true;
        return manifest_opening::OPEN;
      }
      if (linked == host_result::FAILED && errno != EEXIST)
        return manifest_opening::FAILED;
      if (linked == host_result::FAILED)
        continue; // another run made it first
    } else if (r == host_result::FAILED) {
      return manifest_opening::FAILED;
    }
    // No unnamed file here: the file is made under its name, and the first line follows at
    // once; a run that opens it in between may write ahead of that line.
    fd = fd_safer(openat(dir.get(), base, O_CREAT | O_EXCL | FLAGS, mode));
    if (fd < 0) {
      if (errno == EEXIST)
        continue;
      return manifest_opening::FAILED;
    }
    m->fd.reset(fd);
    m->created = true;
    return full_write(fd, FIRST_LINE, sizeof FIRST_LINE - 1) == sizeof FIRST_LINE - 1
               ? manifest_opening::OPEN
               : manifest_opening::FAILED;
  }
}

bool manifest_learn_cwd(struct manifest *m) {
  if (m->cwd.size() != 0)
    return true;
  char *cwd = getcwd(nullptr, 0);
  if (cwd == nullptr) {
    error(0, errno, _("cannot get the working directory"));
    return false;
  }
  m->cwd.append(cwd);
  free(cwd);
  return true;
}

bool manifest_covers(struct manifest *m, char const *dest) {
  if (dest[0] != '/' && !manifest_learn_cwd(m))
    return false;
  if (recorded_name(m, dest, &m->rel_scratch))
    return true;
  report_outside(m, dest);
  return false;
}

bool manifest_add(struct manifest *m, char const *dest, struct stat const &st, entry_kind kind) {
  if (dest[0] != '/' && !manifest_learn_cwd(m))
    return false;
  if (!recorded_name(m, dest, &m->rel_scratch)) {
    if (kind == entry_kind::ANCESTOR)
      return true;
    report_outside(m, dest);
    return false;
  }
  add_entry(m, dest, m->rel_scratch, facts_of(m, st, kind));
  return true;
}

bool manifest_add_named(struct manifest *m, int dir, char const *entry, char const *dest,
                        entry_kind kind) {
  struct stat st;
  if (fstatat(dir, entry, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // A backup name is known before the placement, which makes none when the destination
    // has gone meanwhile.
    if (kind == entry_kind::BACKUP && errno == ENOENT)
      return true;
    report_cannot_stat(errno, dest);
    return false;
  }
  if (!S_ISLNK(st.st_mode))
    return manifest_add(m, dest, st, kind);
  text_buffer &rel = m->rel_scratch;
  if (!recorded_name(m, dest, &rel))
    return manifest_add(m, dest, st, kind);
  size_t room = 0 < st.st_size && st.st_size < PATH_MAX ? st.st_size + 1 : PATH_MAX;
  char *target;
  ssize_t n;
  // A target that fills the room may have been cut: the link was made anew since the look.
  for (;;) {
    target = xcharalloc(room);
    n = readlinkat(dir, entry, target, room);
    if (n < 0 || static_cast<size_t>(n) < room)
      break;
    free(target);
    room *= 2;
  }
  if (n < 0) {
    error(0, errno, _("cannot read symbolic link %s"), quote(dest));
    free(target);
    return false;
  }
  entry_facts facts = facts_of(m, st, kind);
  facts.link = target;
  facts.link_len = n;
  add_entry(m, dest, rel, facts);
  free(target);
  return true;
}

bool manifest_flush(struct manifest *m) {
  char const *text = m->pending.data();
  size_t const total = m->pending.size();
  manifest::held const *entries = m->entries;
  size_t done = 0; // bytes of TEXT in the file, whole entries only
  size_t next = 0; // the first entry not wholly in the file
  int err = 0;
  int cuts = 0;
  while (done < total) {
    // As many whole entries as one write may hold, and at least one.
    size_t last = next;
    while (last + 1 < m->n_entries && entries[last + 1].end - done <= WRITE_LIMIT)
      last++;
    size_t const want = entries[last].end - done;
    ssize_t const n = write(m->fd.get(), text + done, want);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      err = errno;
      break;
    }
    if (static_cast<size_t>(n) < want) {
      // The file took part of an entry (it is full, or at its size limit): what follows the
      // last whole entry is blanked out and the rest tried again, which shows the cause.
      size_t whole = done;
      while (entries[next].end <= done + n)
        whole = entries[next++].end;
      if (whole < done + n && !blank_out_cut(m->fd.get(), done + n - whole)) {
        err = errno;
        break;
      }
      done = whole;
      if (++cuts == 2) {
        err = ENOSPC;
        break;
      }
      continue;
    }
    done += n;
    next = last + 1;
  }
  bool const ok = next == m->n_entries;
  for (; next < m->n_entries; next++)
    error(0, err, _("cannot record %s in %s"), quote_n(0, m->dests.data() + entries[next].dest),
          quote_n(1, m->name));
  forget_held(m);
  return ok;
}

bool manifest_finish(struct manifest *m) {
  // The operands whose entries were lost have succeeded: the run's status tells of them.
  bool ok = manifest_flush(m) && !m->lost;
  if (m->sync && (fdatasync(m->fd.get()) != 0 || (m->created && !sync_parent(m->name)))) {
    report_cannot_sync(errno, m->name);
    ok = false;
  }
  if (m->fd.close_checked() != 0) {
    report_close_failed(errno, m->name);
    ok = false;
  }
  return ok;
}
