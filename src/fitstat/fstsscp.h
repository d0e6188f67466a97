// The weighted crossproducts accumulator (FstSscp): sums of w x_i x_j over
// observations of a set of named columns, in a packed symmetric matrix, with
// case-insensitive merging of equal names, role groups, incremental resets
// that keep a leading block, batch runs over an observation source with
// block buffers; and the name maps that copy sub-matrices out of it in the
// order a user names the columns.
//
// An accumulator belongs to the thread that feeds it (one per sub-task in
// the estimation run): nothing here locks, and every allocation comes from
// the pool it was created in, which owns it (there is no destroy).
#pragma once

#include <cstdint>

namespace omb {

struct ZvPool;

// A column's name as the creator hands it in: not terminated, not copied
// (the accumulator keeps the creator's array).
struct FstColName {
  int16_t tag;          // not read by the accumulator
  int16_t len;          // name length in bytes
  const char* name;     // the bytes; may be null when len is 0
};

// Role codes: where a column goes and what a missing value of it does.
inline constexpr uint8_t kFstRoleOptional = 0;  // after role 1; missing: observation excluded
inline constexpr uint8_t kFstRoleRequired = 1;  // after role 2; missing: observation rejected
inline constexpr uint8_t kFstRoleCross = 2;     // first; missing rejects; products with every column
inline constexpr uint8_t kFstRoleLast = 3;      // last; missing: observation excluded

// Reset kinds.
inline constexpr int32_t kFstResetKeepRequired = 0;  // keep the block of the required columns
inline constexpr int32_t kFstResetFull = 1;          // start every sum afresh
inline constexpr int32_t kFstResetKeepInner = 2;     // keep the block of the inner columns

// Largest value of a weight times a frequency, and the cap behind the value
// bound M / sqrt(w f): every single product of an accepted row stays below
// M^2, four decimal orders under the largest double.
inline constexpr double kFstValueCap = 1.3407807929942597e152;

// Sentinel closing the exclusion list (larger than any observation number).
inline constexpr int32_t kFstListEnd = 0x7fffffff;

struct FstSscp;
// Observation source of a batch run: 0 when a new observation is in the
// sources, non-zero when the source is exhausted.
using FstSscpNext = int32_t (*)(FstSscp* first);

struct FstSscp {
  FstSscp* next;               // chain of a batch run (null ends it)
  const FstColName* names;     // the creator's n names
  uint8_t* roles;              // the creator's n role codes or null; merging may set 2
  int32_t ngiven;              // n, given columns
  int32_t obsno;               // rows accepted since the last reset
  const double* weightsrc;     // batch run: weight (null: 1.0)
  const double* freqsrc;       // batch run: frequency (null: 1.0)
  const double* valuesrc;      // batch run: n values by given column, or null
  double* const* pointersrc;   // batch run: n pointers to the values
  double sum;                  // batch run: sum of the update results
  FstSscpNext nextobs;         // batch run: the observation source
  int64_t stoponreject;        // batch run: a rejected row goes to no later accumulator
  ZvPool* pool;
  double* matrix;              // packed, p(p+1)/2
  int64_t matrixbytes;         // its size in bytes
  double* row;                 // the current row, p values in column order
  int32_t p;                   // accumulator columns (after merging)
  int32_t mode;                // 1 columns as given, 0 names merged
  int32_t resetkind;           // kind of the last reset
  int32_t listlen;             // exclusion list: entries before the sentinel
  int32_t listcap;             // entries allocated
  int32_t* list;               // ascending observation numbers, then kFstListEnd
  int32_t cursor;              // first entry not below the current observation number
  uint32_t crossonly;          // = ncross; non-zero: only products with role-2 columns are kept
  uint32_t ncross;             // role-2 columns
  uint32_t nrequired;          // role-2 and role-1 columns
  uint32_t ninner;             // role-2, role-1 and role-0 columns
  int32_t* colmap;             // colmap[c], c < p: the given column accumulator column c takes
  int32_t blocksize;           // rows buffered before they are added; < 2: none
  int32_t buffered;            // rows in the buffers
  double* rowbuf;              // b x p: column i of row u at i*b + u
  double* wrowbuf;             // the same, times the row weight
};

// Creation: pool, names (n of them; kept), role codes (n bytes, kept, or
// null), mode 1 = columns as given, other = merge names equal without
// regard to ASCII case (each group keeps its last column, role 2 when any
// member had it).  Null on a null pool, n < 1, a role code above 3, a
// matrix too large to index, or an allocation failure (what was allocated
// stays in the pool).  The first reset must have kind 1.
FstSscp* fstsscpnew(ZvPool* pool, const FstColName* names, int32_t n, uint8_t* roles, int32_t mode);
// Reset before a pass: kind 1 clears all; kinds 0 and 2 keep the leading
// triangle of the required (0) or inner (2) columns and the exclusion list.
void fstsscpreset(FstSscp* acc, int32_t kind);

// Name rules shared with the name maps: the bucket hash (4-byte big-endian
// chunks of the upper-cased bytes, XORed) and equality (both empty, or the
// same positive length, both set, equal after ASCII upper-casing).
uint32_t fstsscphash(const FstColName& name);
bool fstsscpnameeq(const FstColName& a, const FstColName& b);

// One row.  fstsscpcheck gathers the row (from values by given column, else
// through pointers) and returns -1 reject, 0 complete, 1 usable with an
// optional value missing or out of range; fstsscpupdate (directly after the
// check of the same row) adds it under the last reset kind and keeps the
// exclusion list: w when added or buffered, 0.0 when not, -1.0 when the list
// could not grow (nothing changed).  fstsscpadd: both, row weight f * w;
// 0.0 on a rejected row.
int32_t fstsscpcheck(FstSscp* acc, const double* values, double* const* pointers, double w, double f);
double fstsscpupdate(FstSscp* acc, double w, int32_t k);
double fstsscpadd(FstSscp* acc, const double* values, double* const* pointers, double w, double f);

// Batch run over the chain that starts at `first`: 0 when the source is
// exhausted; 1 without a source or when the first accumulator's buffers
// cannot be made (nothing read).  fstsscpflush adds what the buffers hold.
// fstsscpaddtail updates a row whose leading (required) values are already
// gathered and numbered: gathers the rest, and runs the update.
int32_t fstsscprun(FstSscp* first);
void fstsscpflush(FstSscp* acc);
double fstsscpaddtail(FstSscp* acc, const double* values, double* const* pointers, double w, double f, int32_t k);

// ---------------------------------------------------------------------------
// Name maps and sub-matrix extraction
// ---------------------------------------------------------------------------

struct FstNameMap {
  FstSscp* acc;
  const FstColName* colnames;  // column set, or null
  int32_t ncols;               // its size (the row count without a column set)
  const FstColName* rownames;  // row set
  int32_t nrows;
  int32_t rowsonly;            // 1 without a column set
  uint32_t* colmap;            // position of every column name in the matrix order (the row map when rows only)
  uint32_t* rowmap;            // position of every row name
  // Index fields of the weighted forms (fstnamemapforms), one entry per
  // column (the columns are the rows of a rows-only map); null until set.
  const int16_t* group;        // the weight matrix's row and column of each column
  const int16_t* output;       // the result's row and column of each column
  const uint32_t* form;        // the quadratic form's matrix row of each column
  int32_t outorder;            // order of the weighted forms' result
};

// A map of rows (and columns) by name.  Null on a null accumulator, no row
// names, an allocation failure, or a name the accumulator does not have.
// fstnamemapfrom takes the other accumulator's columns, in its matrix order,
// as the row set (its name descriptors come from the accumulator's pool).
FstNameMap* fstnamemap(FstSscp* acc, const FstColName* rows, int32_t nrows, const FstColName* cols, int32_t ncols);
FstNameMap* fstnamemapfrom(FstSscp* acc, const FstSscp* other, const FstColName* cols, int32_t ncols);
// Position of a name in the accumulator's matrix order, or -1.
int32_t fstsscpfind(const FstSscp* acc, const FstColName& name);
// Copies out of the packed matrix (overwrites, never adds).  Rows only: the
// packed m x m matrix of the rows, A(r_i, r_j), from out[0].  Otherwise out
// is packed of order n + m; row n + i receives A(r_i, q_j), j < n, in its
// first n elements; the leading n x n block and the rest of each row are
// not written.
void fstsscpextract(const FstNameMap* map, double* out);

// ---------------------------------------------------------------------------
// Weighted forms over a name map
// ---------------------------------------------------------------------------
//
// With A the accumulator's matrix, r the row map, q the column map, g the
// group index, o the output index and f the form index, the forms assemble
// sums such as X'(W (x) I)X, where each column belongs to the group (an
// equation, the row and column of the weight W) and lands at an output
// position (a parameter, which several columns may share).  All matrices are
// packed lower triangles; the caller owns them.  A map is square when it is
// rows-only or has as many rows as columns.

// Sets the index fields (kept, not copied; group, output and form hold one
// entry per column, form may be null).  0, or 1 on a null map, an order
// below 1, a negative group or an output outside [0, order).
int32_t fstnamemapforms(FstNameMap* map, const int16_t* group, const int16_t* output, const uint32_t* form,
                        int32_t order);
// result(o_l, o_k) = sum over l >= k of A(r_l, q_k) W(g_l, g_k), the term
// counted twice when o_l = o_k and l != k: the lower triangle of the sum
// over every (l, k).  The result (order outorder) is zeroed first.  1 when
// the map is not square or has no index fields (nothing written), else 0.
int32_t fstmapkron(const FstNameMap* map, const double* w, double* result);
// Copies the trailing principal block of P (order s + p, p the
// accumulator's columns) from index s into the accumulator's matrix, then
// fstmapkron with W.
int32_t fstmapkronfrom(const FstNameMap* map, const double* pmat, int32_t s, const double* w, double* result);
// result[o_k] = sum over every column k and row l of A(r_l, q_k) W(l, g_k)
// (the first outorder elements zeroed first); result[outorder] = sum over
// every pair of rows of A(r_l2, r_l) W(l, l2).  1 without index fields,
// else 0.
int32_t fstmapkronvec(const FstNameMap* map, const double* w, double* result);
// sum over i and j >= i of a(f_j, g_i) w[j - i], the term doubled when f_j
// != g_i (i, j over the columns); 0 for a map that is not square or lacks
// the form or group index.
double fstmapquadform(const FstNameMap* map, const double* a, const double* w);

// The holder of an accumulator Z of cross products with its leading (role
// 2) columns, and the map from another accumulator's columns to Z's matrix
// positions that fstmapcrossweight builds at its first call.
struct FstCrossHolder {
  FstSscp* z;
  const FstSscp* mappedfor;  // the accumulator the map was built for
  uint32_t* zpos;            // per column of that accumulator, its position in Z
};
// With B the accumulator of `map` and L Z's leading columns: B(i, i2) =
// sum over a, b < L of Z(a, z_i) W(a, b) Z(b, z_i2) (B zeroed first; W
// packed of order L), then result(o_l, o_k) += B(r_l, q_k) V(g_l, g_k) as
// fstmapkron accumulates (the result is not zeroed).  1 when a column of B
// is not in Z, the position map cannot be allocated, or the map is not
// square or lacks its index fields; else 0.
int32_t fstmapcrossweight(FstCrossHolder* holder, const FstNameMap* map, const double* w, const double* v,
                          double* result);

}  // namespace omb
