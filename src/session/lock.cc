// Holding the collection for one run.
#include "session/session.h"

LockResult lock_collection(FileSystem& fs, std::unique_ptr<File>& held) { return fs.lock_root(true, held); }

bool collection_is_busy(FileSystem& fs) {
  std::unique_ptr<File> none;
  return fs.lock_root(false, none) == LockResult::Busy;
}
