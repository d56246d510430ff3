// The undo record, "tuvo_2.undo" in the collection's root. Every plain run
// that changes the collection keeps it: what it moved, converted and
// rewrote, each entry on the disk before the change it describes becomes
// visible, so that a run killed at any moment, or cut off by a power
// failure, leaves a record from which everything it changed can be
// restored. Tunes are announced in batches, their entries with one write
// before any of them is named; the directory moves likewise, all at once.
// A later run appends to it, so one undo reverses every run.
//
// The record is JSON Lines, one entry per line, for people to read; each
// kind of line is described in record/record_format.h, which writes and
// reads them, and record/read.h reads a whole record back. A tune entry
// after its batch's entries is another name for one of them (its first was
// taken). An undo adds a moved-back line as it moves each directory back,
// so that an undo stopped among the directories can be finished. A last
// line without its newline was cut short by a kill before its change was
// made, and counts for nothing. The record is input like any other file: a
// line that is not exactly an entry makes the undo refuse the record, and
// an entry whose paths lead out of the collection is left.
#ifndef TUVO_RECORD_UNDO_RECORD_H_
#define TUVO_RECORD_UNDO_RECORD_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fsutil/filesystem.h"
#include "record/journal.h"
#include "record/record_file.h"

// The journal of a plain run: it keeps the record on |disk|. Nothing is
// read or written before the run's first change: the record is then read
// for the tunes that runs stopped with in hand, which this run finishes,
// and opened (created 0600 less the umask, or appended to); should it not
// open or take an entry, the change is not made and the run reports it.
std::unique_ptr<ChangeJournal> start_undo_record(FileSystem& disk);

// The preview's journal: it records nothing, and foresees what a run would
// do with the tunes that runs stopped with in hand, from the record and
// what |fs| (the preview's) shows of their files.
std::unique_ptr<ChangeJournal> foresee_from_record(FileSystem& fs);

// What stands under the record's name, for a run or a preview about to
// add to it or read it.
enum class RecordState {
  Missing,     // nothing: a first run starts one
  Readable,    // a record this program can read to its end
  Unreadable,  // anything else: junk, another program's file, a link, a directory
};

// Reads the record through |fs| to tell which; for Unreadable, |why| says
// what was found, and |bad_line| holds the first bytes of a line that is not
// an entry, where that is what was found.
RecordState check_record(FileSystem& fs, std::string& why, std::string& bad_line);

// How the run, the preview and the undo begin to say that the record is
// Unreadable for the reason |why|: "tuvo_2: tuvo_2.undo here is not an undo
// record this program can read (why)", each then saying what it did not do.
std::string unreadable_record_text(std::string_view why);

// Adds to the record on |disk| that an undo moved back the directory of
// the move whose line starts at byte |line|: whole and on the disk, or not
// at all. False when the record cannot take it (a full disk).
bool append_moved_back(FileSystem& disk, std::uint64_t line);

#endif  // TUVO_RECORD_UNDO_RECORD_H_
