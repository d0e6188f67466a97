// Blocks of observations (host/compiler/block.cpp) against the row-by-row
// path: the same program compiled twice, one copy run an observation at a
// time (reset, data, execution), the other a block at a time, the rows a
// block stops before run alone.  Every row's value slots must agree to the
// bit, and so must the run-time notes, in number, order and line, on blocks
// of every length, with missing values, zeros and values outside a
// function's domain in the middle of a block.
#include <random>

#include "harness.h"
#include "hostrt.h"
#include "internal.h"

using kelpixtest::bits;
using kelpixtest::kMiss;
using kelpixtest::missingcode;
using kelpixtest::Prog;
using kelpixtest::requestderivatives;

namespace {

struct Case {
  const char* name;
  const char* source;
  std::vector<std::string> residuals;  // derivative request: functions
  std::vector<std::string> parms;      // and variables (with their values)
  std::vector<std::string> inputs;     // data names, written per observation
};

// The kinds of data a block meets.
enum class Data {
  // ordinary numbers, the standard and a special missing value, zeros
  // (divisions) and negative numbers (square roots, logarithms) at places
  // that fall in the middle of blocks
  Mixed,
  // ordinary numbers only: blocks without a missing value anywhere
  Ordinary,
  // ordinary numbers and values near the largest, whose products overflow
  // to infinities and whose sums of opposite infinities are not numbers
  // (which are not missing values)
  Extreme,
};

double datum(std::mt19937_64& gen, int row, int col, Data kind) {
  std::uniform_real_distribution<double> u(-2.0, 3.0);
  const int pick = (row * 7 + col * 3) % 29;
  switch (kind) {
    case Data::Mixed:
      if (pick == 5) return kMiss;
      if (pick == 11) return missingcode(0xA5);
      if (pick == 17) return 0.0;
      break;
    case Data::Ordinary:
      break;
    case Data::Extreme:
      if (pick == 3 || pick == 19) return 1e300;
      if (pick == 8) return -1e300;
      if (pick == 23) return 0.0;
      break;
  }
  return u(gen);
}

struct Note {
  uint32_t number;
  std::vector<std::string> inserts;
  bool operator==(const Note& o) const { return number == o.number && inserts == o.inserts; }
};

std::vector<Note> takenotes(omb::ZvMessages* msgs) {
  std::vector<Note> out;
  for (const auto& m : ombhost::hostmessagerecords(msgs)) out.push_back({m.number, m.inserts});
  ombhost::hostclearmessagerecords();
  return out;
}

using Slots = std::vector<uint64_t>;

Slots snapshot(const Prog& prog) {
  const auto* inst = static_cast<const kelpix::Instance*>(prog.inst());
  Slots s(static_cast<size_t>(kelpix::P(prog.p())->nslots));
  for (size_t k = 0; k < s.size(); ++k) s[k] = bits(inst->slots[k]);
  return s;
}

// One observation of the row-by-row path on `prog`.
int64_t rowrun(const Prog& prog, const std::vector<std::string>& names, const std::vector<double>& row,
               uint32_t derivlevel, omb::ZvMessages* msgs) {
  omb::ZvProgram* p = prog.p();
  omb::ZvResetRecord r{};
  p->reset(p, 0, &r);
  for (size_t k = 0; k < names.size(); ++k) prog.set(names[k], row[k]);
  omb::FitExecRequest req{};
  req.derivlevel = derivlevel;
  req.count = 1;
  req.self56 = &req.odebase;
  req.messages = msgs;
  return p->run(p, &req);
}

}  // namespace

TEST(CompilerBlock, BlocksGiveTheRowPathsBits) {
  const Case cases[] = {
      {"linear system with derivatives",
       "y0 = b0 + b1 * x0 + b2 * x1 + b3 * x2; y1 = c0 + c1 * x0 - c2 * x1 + c3 * x2;",
       {"RESID.Y0", "RESID.Y1"}, {"B0", "B1", "B2", "B3", "C0", "C1", "C2", "C3"}, {"X0", "X1", "X2", "Y0", "Y1"}},
      {"constants, products and unfused arithmetic",
       "y = 2 * x0 - 3 * x1 + b1 * 4 - x2 * x0; z = x0 * x1 + x2 - b1; w = -(x0 + x1) * (x2 - x0) * b1 ** 2;",
       {"RESID.Y"}, {"B1"}, {"X0", "X1", "X2", "Y"}},
      {"divisions by zero and functions outside their domain",
       "r = SQRT(x1) + b1 * x2; q = x0 / x2; l = LOG(x0) * b0; y = b0 + b1 * r + q * l;", {"RESID.Y"},
       {"B0", "B1"}, {"X0", "X1", "X2", "Y"}},
      {"comparisons, logic and the functions of lists",
       "f = (x0 > x1) + (x1 <= b0) * 2 + (x0 = x2) - (NOT x1) + (x0 AND x2) + (x1 OR b1); "
       "m = MAX(x0, x1, b1) - MIN(x1, x2) + SUM(x0, x1, x2) + N(x0, x1) + (x0 >< x1) + (x2 <> x1); "
       "y = b0 + b1 * f + m * b1;",
       {"RESID.Y"}, {"B0", "B1"}, {"X0", "X1", "X2", "Y"}},
      {"an equation whose variable is read by the next",
       "y0 = b0 + b1 * x0; y1 = b2 * y0 + b3 * EXP(x1 / 4) + x2;", {"RESID.Y0", "RESID.Y1"},
       {"B0", "B1", "B2", "B3"}, {"X0", "X1", "X2", "Y0", "Y1"}},
  };
  ombhost::hostrecordmessages(true);
  omb::ZvMessages* msgs = ombhost::hosttable()->defaultmessages;
  // Block lengths: whole blocks, short ones, single rows.
  const int lengths[] = {kelpix::kBlockRows, 100, 1, 37, kelpix::kBlockRows, 3};
  size_t notecount = 0;
  for (const Data kind : {Data::Mixed, Data::Ordinary, Data::Extreme})
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(static_cast<int>(kind));
    Prog rows(c.source), blocks(c.source);
    ASSERT_TRUE(rows.ok()) << rows.errors();
    ASSERT_TRUE(blocks.ok()) << blocks.errors();
    requestderivatives(rows, c.residuals, c.parms);
    requestderivatives(blocks, c.residuals, c.parms);
    ASSERT_TRUE(kelpix::kelpixblockable(blocks.p()));
    rows.fullreset();
    blocks.fullreset();
    // every note the rows give is kept, to be compared
    kelpix::kelpixnotelimit(rows.p(), 1 << 30);
    kelpix::kelpixnotelimit(blocks.p(), 1 << 30);
    for (size_t k = 0; k < c.parms.size(); ++k) {
      rows.set(c.parms[k], 0.25 + 0.5 * static_cast<double>(k));
      blocks.set(c.parms[k], 0.25 + 0.5 * static_cast<double>(k));
    }
    std::vector<omb::ZvSymbol*> inputs;
    for (const std::string& n : c.inputs) inputs.push_back(blocks.sym(n));
    std::mt19937_64 gen(20261215);
    int row0 = 0, blockruns = 0;
    for (int len : lengths) {
      for (uint32_t derivlevel : {1u, 0u}) {
        SCOPED_TRACE(testing::Message() << "block of " << len << " at row " << row0 << ", level " << derivlevel);
        // the block's data, in rows and in columns
        std::vector<std::vector<double>> data(static_cast<size_t>(len));
        std::vector<std::vector<double>> cols(c.inputs.size(), std::vector<double>(static_cast<size_t>(len)));
        for (int r = 0; r < len; ++r)
          for (size_t k = 0; k < c.inputs.size(); ++k)
            cols[k][static_cast<size_t>(r)] = data[static_cast<size_t>(r)].emplace_back(datum(gen, row0 + r, static_cast<int>(k), kind));
        // the rows' observation numbers, as the observation loop names them
        std::vector<int64_t> obs(static_cast<size_t>(len));
        for (int r = 0; r < len; ++r) obs[static_cast<size_t>(r)] = row0 + r + 1;
        // ---- the row-by-row path
        std::vector<Slots> want;
        std::vector<Note> wantnotes;
        takenotes(msgs);
        for (int r = 0; r < len; ++r) {
          omb::ombfpsetobservation(obs[static_cast<size_t>(r)]);
          ASSERT_EQ(rowrun(rows, c.inputs, data[static_cast<size_t>(r)], derivlevel, msgs), 0);
          want.push_back(snapshot(rows));
        }
        kelpix::kelpixmathnotes(rows.p(), msgs);
        wantnotes = takenotes(msgs);
        notecount += wantnotes.size();
        // ---- blocks, a row that stops one run alone
        std::vector<Slots> got;
        for (int at = 0; at < len;) {
          std::vector<const double*> values;
          for (auto& col : cols) values.push_back(col.data() + at);
          omb::ombfpsetrows(obs.data() + at, len - at);
          const int done = kelpix::kelpixrunblock(blocks.p(), 0, derivlevel, len - at, static_cast<int>(inputs.size()),
                                                  inputs.data(), values.data(), msgs);
          ASSERT_GE(done, 0);
          ++blockruns;
          for (int r = 0; r < done; ++r) {
            kelpix::kelpixblockrow(blocks.p(), 0, r);
            got.push_back(snapshot(blocks));
          }
          // the instance after a block is that of its last row
          if (done > 0) {
            EXPECT_EQ(snapshot(blocks), got.back());
          }
          at += done;
          if (at < len) {
            omb::ombfpsetobservation(obs[static_cast<size_t>(at)]);
            ASSERT_EQ(rowrun(blocks, c.inputs, data[static_cast<size_t>(at)], derivlevel, msgs), 0);
            got.push_back(snapshot(blocks));
            ++at;
          }
        }
        kelpix::kelpixmathnotes(blocks.p(), msgs);
        const std::vector<Note> gotnotes = takenotes(msgs);
        ASSERT_EQ(got.size(), want.size());
        for (size_t r = 0; r < want.size(); ++r) {
          SCOPED_TRACE(r);
          for (size_t s = 0; s < want[r].size(); ++s)
            ASSERT_EQ(got[r][s], want[r][s]) << "slot " << s << " (" << kelpix::P(rows.p())->slotowner[s]->name << ")";
        }
        EXPECT_TRUE(gotnotes == wantnotes) << gotnotes.size() << " notes against " << wantnotes.size();
        row0 += len;
      }
    }
    EXPECT_GT(blockruns, 0);
  }
  omb::ombfpsetrows(nullptr, 0);
  // the data call functions outside their domain and divide by zero
  EXPECT_GT(notecount, 0u);
  ombhost::hostrecordmessages(false);
}

// What carries values or effects from one observation to the next, or
// branches, runs row by row; a program without any of that runs in blocks.
TEST(CompilerBlock, OnlyStraightLineProgramsWithoutStateRunInBlocks) {
  struct Shape {
    const char* source;
    bool blockable;
  };
  const Shape shapes[] = {
      {"y = a + b * x;", true},
      {"y = a + b * EXP(x) / (1 + x * x);", true},
      {"y = a + b * LAG(x);", false},
      {"y = a + b * DIF(x);", false},
      {"RETAIN s 0; s = s + x; y = a + b * s;", false},
      {"IF x > 0 THEN y = a; ELSE y = b;", false},
      {"DO i = 1 TO 3; y = a + i; END;", false},
      {"y = a + b * x; LINK more; RETURN; more: z = 2; RETURN;", false},
      {"IF x < 0 THEN DELETE; y = a + b * x;", false},
      {"y = a + b * RAND();", false},
      {"ARRAY w[2] x z; y = a + b * w[i];", false},
      {"y = a + b * x; PUT y=;", false},
      {"LENGTH c $ 4; c = 'ab'; y = a + b * x;", false},
      {"y = a + b * _OBS_;", true},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.source);
    Prog prog(s.source);
    ASSERT_TRUE(prog.ok()) << prog.errors();
    EXPECT_EQ(kelpix::kelpixblockable(prog.p()), s.blockable);
    // a counter the host places by reference before each observation
    if (s.blockable && prog.sym("_OBS_") != nullptr) {
      double obs = 1;
      prog.p()->setvalue(prog.p(), prog.sym("_OBS_"), &obs, 1);
      EXPECT_FALSE(kelpix::kelpixblockable(prog.p()));
    } else if (!s.blockable) {
      omb::ZvSymbol* x = prog.sym("X");
      const double values[1] = {1.0};
      const double* cols[1] = {values};
      EXPECT_EQ(kelpix::kelpixrunblock(prog.p(), 0, 0, 1, x != nullptr ? 1 : 0, &x, cols, nullptr), -1);
    }
  }
}
