// Output: the routines of the data-set service that the statistics call by
// name to write the rows of their data sets (OUTEST=, OUTV=, the OUT= sets of
// the TEST and ESTIMATE statements).
//
// Declarations only: it includes nothing above the records and the frame.
//
// Included by: fitstat
#pragma once

#include <cstdint>

namespace omb {

struct OmbDataDesc;
struct OmbModel;
struct OmbObsCursor;

// Assembles the record of writer entry `entry` of desc (its position in the
// description's entry array selects each column's value address): 'n'
// columns take 8 bytes (a null address: the standard missing value), 'r'
// columns their width in bytes, 'c' columns a terminated text cut to the
// width, text blank-padded.  The row written before becomes the previous
// record; the record goes to the entry's writer (none: dropped).  Fields that
// are not columns (group and observation numbers) keep what the caller put
// into the current record.  Runs on the entry's own thread.
void outdsrow(OmbDataDesc* desc, OmbObsCursor* entry);
// Once the columns of desc are declared: lists them in key order and gives
// every writer entry its two record buffers (previous, then current) and a
// writer for the record length.  0, or 1 when memory ran out.
int32_t outdsentries(OmbModel* model, OmbDataDesc* desc);

}  // namespace omb
