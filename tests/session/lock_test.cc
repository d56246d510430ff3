// The collection's lock through a file system that fails on cue.
#include <gtest/gtest.h>

#include <memory>

#include "fsutil/real_filesystem.h"
#include "session/session.h"
#include "support/collection.h"
#include "support/faulty_filesystem.h"

namespace {

using test::Op;

TEST(LockTest, WhatTheDiskSaysOfTheLockIsWhatTheRunHears) {
  struct Row {
    const char* what;
    int error;  // 0: no fault
    LockResult result;
    bool busy;
  } rows[] = {
      {"free", 0, LockResult::Locked, false},
      {"held by another run", EWOULDBLOCK, LockResult::Busy, true},
      // A network share without locks: the run goes on unlocked.
      {"a disk without locks", ENOLCK, LockResult::Unavailable, false},
  };
  for (const Row& row : rows) {
    test::TempDir dir;
    const test::InDirectory in(dir.path());
    RealFileSystem disk;
    test::FaultyFileSystem faulty(disk, row.error == 0 ? std::vector<test::Fault>{}
                                                       : std::vector<test::Fault>{{Op::Lock, 0, row.error}});
    std::unique_ptr<File> held;
    EXPECT_EQ(lock_collection(faulty, held), row.result) << row.what;
    EXPECT_EQ(held != nullptr, row.result == LockResult::Locked) << row.what;
    held.reset();
    EXPECT_EQ(collection_is_busy(faulty), row.busy) << row.what;
  }
}

}  // namespace
