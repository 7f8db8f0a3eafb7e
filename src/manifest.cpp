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
#include "filename.h"
#include "gettext.h"
#include "host.h"
#include "quotearg.h"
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

void append_number(std::string *out, char const *format, unsigned long long value) {
  char buf[32];
  int const n = snprintf(buf, sizeof buf, format, value);
  out->append(buf, n);
}

void append_name(std::string *out, char const *key, std::string const &name) {
  if (name.empty())
    return;
  *out += key;
  encode_name(name, out);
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

// The name of the ID in the account database, looked up once per run for each ID.
std::string const &name_of(std::vector<std::pair<unsigned long, std::string>> *cache,
                           unsigned long id, bool user) {
  for (auto const &known : *cache)
    if (known.first == id)
      return known.second;
  std::string name;
  if (user) {
    if (struct passwd const *pw = getpwuid(id))
      name = pw->pw_name;
  } else if (struct group const *gr = getgrgid(id)) {
    name = gr->gr_name;
  }
  cache->emplace_back(id, std::move(name));
  return cache->back().second;
}

recorded_id shown_user(struct manifest *m, uid_t uid) {
  return {name_of(&m->user_names, uid, true), true, uid};
}

recorded_id shown_group(struct manifest *m, gid_t gid) {
  return {name_of(&m->group_names, gid, false), true, gid};
}

// What an entry of KIND records of a file that shows ST.
entry_facts facts_of(struct manifest *m, struct stat const &st, entry_kind kind) {
  entry_facts f;
  f.mode = st.st_mode;
  f.size = st.st_size;
  f.time = st.st_mtim;
  if (!m->unprivileged) {
    f.owner = shown_user(m, st.st_uid);
    f.group = shown_group(m, st.st_gid);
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

// DEST as a name that leads to it from anywhere, for the calls that look at it by name:
// the walk of the directory form may have left the working directory elsewhere.
std::string reachable_name(struct manifest const *m, char const *dest) {
  if (dest[0] == '/')
    return dest;
  return m->cwd + "/" + dest;
}

// The recorded name of DEST in *REL; false when it is outside the root.
bool recorded_name(struct manifest const *m, char const *dest, std::string *rel) {
  return name_under_root(m->root, lexical_absolute(m->cwd, dest), rel);
}

void report_outside(struct manifest const *m, char const *dest) {
  error(0, 0, _("%s is outside the manifest root %s"), quote_n(0, dest),
        quote_n(1, m->root.c_str()));
}

// Turns the last CUT bytes this descriptor wrote, the start of an entry that the file could
// not take whole, into a line of its own that readers skip: '#'s, and a newline where its
// last byte was. Bytes of other runs after them are left alone. False with errno set.
bool blank_out_cut(int fd, size_t cut) {
  // After an appending write the descriptor's offset is the end of what it wrote.
  off_t const end = lseek(fd, 0, SEEK_CUR);
  int const flags = fcntl(fd, F_GETFL);
  if (end < 0 || flags < 0 || static_cast<size_t>(end) < cut)
    return false;
  // An appending descriptor would append what pwrite writes.
  if (fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0)
    return false;
  std::string filler(cut, '#');
  filler.back() = '\n';
  bool const ok =
      pwrite(fd, filler.data(), cut, end - static_cast<off_t>(cut)) == static_cast<ssize_t>(cut);
  int const saved = errno;
  if (fcntl(fd, F_SETFL, flags) != 0)
    return false;
  errno = saved;
  return ok;
}

} // namespace

void encode_name(std::string_view name, std::string *out) {
  for (char ch : name) {
    unsigned char const c = ch;
    if (!needs_escape(c)) {
      *out += ch;
      continue;
    }
    char const escaped[] = {'\\', static_cast<char>('0' + (c >> 6)),
                            static_cast<char>('0' + ((c >> 3) & 7)),
                            static_cast<char>('0' + (c & 7))};
    out->append(escaped, sizeof escaped);
  }
}

std::string lexical_absolute(std::string_view cwd, std::string_view name) {
  std::string out;
  auto take = [&out](std::string_view path) {
    size_t i = 0;
    while (i < path.size()) {
      size_t j = path.find('/', i);
      if (j == std::string_view::npos)
        j = path.size();
      std::string_view const c = path.substr(i, j - i);
      i = j + 1;
      if (c.empty() || c == ".")
        continue;
      if (c == "..") {
        out.resize(out.rfind('/') == std::string::npos ? 0 : out.rfind('/'));
        continue;
      }
      out += '/';
      out += c;
    }
  };
  if (name.empty() || name[0] != '/')
    take(cwd);
  take(name);
  if (out.empty())
    out = "/";
  return out;
}

bool name_under_root(std::string_view root, std::string_view abs, std::string *rel) {
  if (root == "/") {
    *rel = abs == "/" ? "." : "." + std::string(abs);
    return true;
  }
  if (abs.substr(0, root.size()) != root)
    return false;
  std::string_view const rest = abs.substr(root.size());
  if (rest.empty()) {
    *rel = ".";
    return true;
  }
  if (rest[0] != '/')
    return false;
  *rel = "." + std::string(rest);
  return true;
}

void format_entry(std::string_view rel, entry_facts const &facts, std::string *out) {
  encode_name(rel, out);
  *out += " type=";
  *out += type_of(facts.mode);
  append_number(out, " mode=0%04llo", facts.mode & 07777);
  append_name(out, " uname=", facts.owner.name);
  append_name(out, " gname=", facts.group.name);
  if (facts.owner.has_id)
    append_number(out, " uid=%llu", facts.owner.id);
  if (facts.group.has_id)
    append_number(out, " gid=%llu", facts.group.id);
  if (S_ISREG(facts.mode))
    append_number(out, " size=%llu", static_cast<unsigned long long>(facts.size));
  if (S_ISLNK(facts.mode)) {
    *out += " link=";
    encode_name(facts.link, out);
  }
  append_number(out, " time=%llu", static_cast<unsigned long long>(facts.time.tv_sec));
  append_number(out, ".%09llu", static_cast<unsigned long long>(facts.time.tv_nsec));
  *out += '\n';
}

bool manifest_open(struct manifest *m, char const *name, mode_t caller_umask) {
  m->name = name;
  constexpr int FLAGS = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  for (;;) {
    int fd = open_safer(name, FLAGS);
    if (0 <= fd) {
      m->fd.reset(fd);
      return true;
    }
    if (errno != ENOENT)
      return false;
    // A new manifest appears under its name with its first line already in it: a run
    // appending to it at once never writes ahead of that line.
    char *dir_name = mdir_name(name);
    if (dir_name == nullptr)
      return false;
    unique_fd dir(open_safer(dir_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    free(dir_name);
    if (!dir.valid())
      return false;
    mode_t const mode = (S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH) & ~caller_umask;
    unique_fd made;
    host_result const r = create_unnamed(dir.get(), mode, &fd);
    char const *base = last_component(name);
    if (r == host_result::DONE) {
      made.reset(fd);
      naming_way way = naming_way::DESCRIPTOR;
      if (full_write(fd, FIRST_LINE, sizeof FIRST_LINE - 1) != sizeof FIRST_LINE - 1)
        return false;
      host_result const linked = link_unnamed(fd, dir.get(), base, &way);
      if (linked == host_result::DONE) {
        if (fcntl(fd, F_SETFL, O_APPEND) != 0)
          return false;
        m->fd = std::move(made);
        return true;
      }
      if (linked == host_result::FAILED && errno != EEXIST)
        return false;
      if (linked == host_result::FAILED)
        continue; // another run made it first
    } else if (r == host_result::FAILED) {
      return false;
    }
    // No unnamed file here: the file is made under its name, and the first line follows at
    // once; a run that opens it in between may write ahead of that line.
    fd = fd_safer(openat(dir.get(), base, O_CREAT | O_EXCL | FLAGS, mode));
    if (fd < 0) {
      if (errno == EEXIST)
        continue;
      return false;
    }
    m->fd.reset(fd);
    return full_write(fd, FIRST_LINE, sizeof FIRST_LINE - 1) == sizeof FIRST_LINE - 1;
  }
}

bool manifest_learn_cwd(struct manifest *m) {
  if (!m->cwd.empty())
    return true;
  char *cwd = getcwd(nullptr, 0);
  if (cwd == nullptr) {
    error(0, errno, _("cannot get the working directory"));
    return false;
  }
  m->cwd = cwd;
  free(cwd);
  return true;
}

bool manifest_covers(struct manifest *m, char const *dest) {
  if (dest[0] != '/' && !manifest_learn_cwd(m))
    return false;
  std::string rel;
  if (recorded_name(m, dest, &rel))
    return true;
  report_outside(m, dest);
  return false;
}

bool manifest_add(struct manifest *m, char const *dest, struct stat const &st, entry_kind kind) {
  if (dest[0] != '/' && !manifest_learn_cwd(m))
    return false;
  std::string rel;
  if (!recorded_name(m, dest, &rel)) {
    if (kind == entry_kind::ANCESTOR)
      return true;
    report_outside(m, dest);
    return false;
  }
  if (HOLD_LIMIT <= m->pending.size())
    (void)manifest_flush(m);
  format_entry(rel, facts_of(m, st, kind), &m->pending);
  m->entries.push_back({m->pending.size(), dest});
  return true;
}

bool manifest_add_named(struct manifest *m, char const *dest, entry_kind kind) {
  if (dest[0] != '/' && !manifest_learn_cwd(m))
    return false;
  std::string const name = reachable_name(m, dest);
  struct stat st;
  if (lstat(name.c_str(), &st) != 0) {
    error(0, errno, _("cannot stat %s"), quote(dest));
    return false;
  }
  if (!S_ISLNK(st.st_mode))
    return manifest_add(m, dest, st, kind);
  std::string rel;
  if (!recorded_name(m, dest, &rel))
    return manifest_add(m, dest, st, kind);
  entry_facts facts = facts_of(m, st, kind);
  facts.link.resize(st.st_size > 0 ? st.st_size : PATH_MAX);
  ssize_t const n = readlink(name.c_str(), facts.link.data(), facts.link.size());
  if (n < 0) {
    error(0, errno, _("cannot read symbolic link %s"), quote(dest));
    return false;
  }
  facts.link.resize(n);
  if (HOLD_LIMIT <= m->pending.size())
    (void)manifest_flush(m);
  format_entry(rel, facts, &m->pending);
  m->entries.push_back({m->pending.size(), dest});
  return true;
}

bool manifest_flush(struct manifest *m) {
  std::string const &text = m->pending;
  size_t done = 0; // bytes of TEXT in the file, whole entries only
  size_t next = 0; // the first entry not wholly in the file
  int err = 0;
  int cuts = 0;
  while (done < text.size()) {
    // As many whole entries as one write may hold, and at least one.
    size_t last = next;
    while (last + 1 < m->entries.size() && m->entries[last + 1].end - done <= WRITE_LIMIT)
      last++;
    size_t const want = m->entries[last].end - done;
    ssize_t const n = write(m->fd.get(), text.data() + done, want);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      err = errno;
      break;
    }
    if (static_cast<size_t>(n) < want) {
      // The file took part of an entry (it is full, or at its size limit): what follows the
      // last whole entry is blanked out, and the rest tried again, which shows the cause.
      size_t whole = done;
      while (m->entries[next].end <= done + n)
        whole = m->entries[next++].end;
      if (whole < done + n && !blank_out_cut(m->fd.get(), done + n - whole)) {
        err = errno;
        done = whole;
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
  bool const ok = done == text.size();
  for (; next < m->entries.size(); next++)
    error(0, err, _("cannot record %s in %s"), quote_n(0, m->entries[next].dest.c_str()),
          quote_n(1, m->name));
  m->pending.clear();
  m->entries.clear();
  return ok;
}

bool manifest_finish(struct manifest *m) {
  bool ok = manifest_flush(m);
  if (m->sync && fdatasync(m->fd.get()) != 0) {
    error(0, errno, _("cannot sync %s"), quote(m->name));
    ok = false;
  }
  if (m->fd.close_checked() != 0) {
    error(0, errno, _("failed to close %s"), quote(m->name));
    ok = false;
  }
  return ok;
}
