// The run record's set of destinations and its end.

#include "copy-run.h"

#include <cstdlib>

#include "backupfile.h"
#include "file-set.h"

void dest_info_init(struct copy_run *run, size_t expected) {
  run->dest_info = file_set_new(expected);
}

copy_run::~copy_run() {
  file_set_free(dest_info);
  backup_catalog_free(backups);
  free(compare_buffers);
}
