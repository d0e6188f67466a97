// Binding of program symbols to data and per-task slots, driven through a
// scripted program object that keeps one value store per task.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "datamodel.h"
#include "zvprogram.h"

namespace {

using datatest::DataModel;
using datatest::Desc;

// A program symbol: name at 0, u16 length at 8, type at 21, flags at 25.
struct Sym {
  uint8_t b[64] = {};
  std::string name;
  Sym(const std::string& n, char type, uint8_t flags) : name(n) {
    // The byte image keeps a raw pointer to the characters of name, so a Sym has to stay where it
    // was built. A copy takes over the bytes as they are and goes on pointing into its source,
    // which must then outlive it.
    const char* p = name.c_str();
    std::memcpy(b, &p, 8);
    const uint16_t len = static_cast<uint16_t>(name.size());
    std::memcpy(b + 8, &len, 2);
    b[21] = static_cast<uint8_t>(type);
    b[25] = flags;
  }
};

// A symbol's slot is its position in FakeProgram::syms, so a program may hold at most 16 symbols
// whose values are addressed.
constexpr int kSlots = 16;

// The value store of one task. Numeric symbols use values; character symbols use texts, reached
// through a 40-byte record that holds the text pointer at 16 and its length at 32.
struct Instance {
  double values[kSlots];
  char texts[kSlots][16];
  uint8_t textrecs[kSlots][40];
};

// Method k of the program is word k.
struct FakeProgram {
  void* words[200] = {};
  // Held through pointers so that a symbol's address survives growth of the vector. Lists, slots
  // and indexof identify symbols by address, and each Sym also points into itself.
  std::vector<std::unique_ptr<Sym>> syms;
  std::vector<Instance> insts;
  std::vector<std::vector<void*>> lists;  // storage of appended lists
  std::vector<std::pair<std::string, std::vector<uint8_t>>> registered;
  std::vector<Sym*> odesyms;
  int begins = 0;
  int32_t endresult = 5;

  static FakeProgram* of(void* p) { return static_cast<FakeProgram*>(p); }
  // Finds a symbol by address, not by name, so two symbols with the same name have separate slots.
  // The callers use the result as an index without testing for -1, so they must pass symbols that
  // were added to this program.
  int indexof(const void* sym) const {
    for (size_t i = 0; i < syms.size(); ++i)
      if (syms[i].get() == sym) return static_cast<int>(i);
    return -1;
  }
  Sym* add(const std::string& n, char type = 'n', uint8_t flags = 0) {
    syms.push_back(std::make_unique<Sym>(n, type, flags));
    return syms.back().get();
  }

  // The instances are created once and must not move afterwards: each text record points into the
  // texts of its own instance, and tests compare slot addresses.
  explicit FakeProgram(int ntasks) : insts(static_cast<size_t>(ntasks)) {
    lists.reserve(64);
    for (size_t k = 0; k < insts.size(); ++k) {
      Instance& in = insts[k];
      for (int i = 0; i < kSlots; ++i) {
        // Every slot starts with its own value, for example -1002 in slot 2, so a test can tell an
        // untouched slot from one written by mistake.
        in.values[i] = -1000.0 - static_cast<double>(i);
        // The fill shows afterwards how many characters a copy wrote and whether it added a
        // terminator.
        std::memset(in.texts[i], '#', 16);
        char* t = in.texts[i];
        std::memcpy(in.textrecs[i] + 16, &t, 8);
        const int32_t len = 6;
        std::memcpy(in.textrecs[i] + 32, &len, 4);
      }
    }
    // The plus sign turns a lambda into a plain function pointer that fits in a word. This works
    // only without captures, so the methods get their state from the program pointer passed as
    // first argument.
    words[28] = reinterpret_cast<void*>(+[](void* p) -> int64_t {
      of(p)->begins += 1;
      return 0;
    });
    words[29] = reinterpret_cast<void*>(+[](void* p) -> int64_t { return of(p)->endresult; });
    words[36] = reinterpret_cast<void*>(+[](void* p, int64_t k) -> void* { return &of(p)->insts[static_cast<size_t>(k)]; });
    // The name comes with an explicit length and need not be terminated. An unknown name gives
    // null, which is how a variable without an ACTUAL. symbol is recognised.
    words[48] = reinterpret_cast<void*>(+[](void* p, const char* name, int64_t n, uint64_t) -> void* {
      for (auto& s : of(p)->syms)
        if (s->name == std::string(name, static_cast<size_t>(n))) return s.get();
      return nullptr;
    });
    words[59] = reinterpret_cast<void*>(+[](void* p, void* sym, void* inst, uint64_t) -> void* {
      return &static_cast<Instance*>(inst)->values[of(p)->indexof(sym)];
    });
    // Returns the text record, not the characters, so the binding has to follow the pointer at 16
    // and take the length from 32.
    words[60] = reinterpret_cast<void*>(+[](void* p, void* sym, void* inst, uint64_t) -> void* {
      return static_cast<Instance*>(inst)->textrecs[of(p)->indexof(sym)];
    });
    // Unlike the other methods here, this one gets the symbol as its first argument and no program
    // pointer. Byte 27 equal to 1 marks a symbol of the ODE value vector.
    words[75] = reinterpret_cast<void*>(+[](void* sym, uint64_t, uint64_t) -> int64_t {
      return static_cast<Sym*>(sym)->b[27] == 1 ? 1 : 0;
    });
    words[102] = reinterpret_cast<void*>(+[](void* p, omb::ZvSymList* list, void* sym) -> int32_t {
      auto& lists = of(p)->lists;
      // Appending copies the old items into a fresh array and leaves the old array in lists, so a
      // pointer taken to an earlier version of the list stays valid. Moving the vector keeps its
      // buffer, so data() may be handed out.
      std::vector<void*> grown(list->items, list->items + list->count);
      grown.push_back(sym);
      lists.push_back(std::move(grown));
      list->items = reinterpret_cast<omb::ZvSymbol**>(lists.back().data());
      list->count += 1;
      return 0;
    });
    words[117] = reinterpret_cast<void*>(+[](void* p, void* entry, void* rec) -> int32_t {
      struct NameEntry {
        const char* name;
        int32_t len;
      };
      const auto* e = static_cast<NameEntry*>(entry);
      const auto* bytes = static_cast<const uint8_t*>(rec);
      // The 48 bytes are copied out at once, so the test can examine each record later even if the
      // caller uses the same buffer for the next one.
      of(p)->registered.emplace_back(std::string(e->name, static_cast<size_t>(e->len)),
                                     std::vector<uint8_t>(bytes, bytes + 48));
      return 0;
    });
  }
  double value(int64_t k, const Sym* s) const { return insts[static_cast<size_t>(k)].values[indexof(s)]; }
};

// Main description: S ('c', 6), W, X, Y, Z, V ('n'), an observation-number
// field and a second 8-byte field; two parts.
struct BindSetup {
  DataModel m;
  FakeProgram prog{2};
  Desc main;
  // One record buffer per part, standing for the record the task's cursor has read. The record
  // must fit: 6 characters, five numbers and two 8-byte fields make 62 bytes before any alignment.
  uint8_t bufs[2][96] = {};
  omb::OmbObsCursor curs[2] = {};
  omb::OmbTaskRec tasks[2] = {};
  std::map<std::string, omb::OmbDataVar*> vars;

  BindSetup() : m(2) {
    m.solve.count0 = 2;  // two tasks
    m.model.program = &prog;
    const std::pair<const char*, uint8_t> flags[] = {{"W", 0x03}, {"X", 0x00}, {"Y", 0x01}, {"Z", 0x02}, {"V", 0x01}};
    vars["S"] = omb::ombregname(&m.model, &main.d, "S", 2, nullptr, 'c', 6);
    for (const auto& [name, f] : flags) {
      vars[name] = omb::ombregname(&m.model, &main.d, name, 2, nullptr, 'n', 8);
      vars[name]->flags = f;
    }
    // The two extra fields lie behind the registered variables. Their offsets must therefore be
    // taken after the last ombregname and before reclen grows by their 16 bytes.
    main.d.obsoff = main.d.reclen;
    main.d.fieldoff = main.d.reclen + 8;
    main.d.reclen += 16;
    main.d.nparts = 2;
    for (int k = 0; k < 2; ++k) {
      curs[k].desc = &main.d;
      curs[k].curbuf = bufs[k];
      tasks[k].model = &m.model;
    }
    main.d.cursors = curs;
    m.model.tasks = tasks;
    m.descs[omb::kDescMain] = &main.d;
    // Comes after all variables are registered, because the binding walks the column list made
    // here. That list is in name order, so V, registered last, stands second.
    omb::ombcollist(&m.model, &main.d);
    // ACTUAL.V is left out to test a flag without a matching symbol. ACTUAL.W and ACTUAL.Z are
    // present, so the empty lists expected for W and Z come from the flags and not from missing
    // symbols.
    for (const char* n : {"S", "W", "X", "Y", "Z", "V", "ACTUAL.Y", "ACTUAL.W", "ACTUAL.Z", "P"})
      prog.add(n, n[0] == 'S' ? 'c' : 'n', 0x10);
  }
  // Writes into task k's current record. The bytes are copied because a variable's offset need not
  // be aligned for a double after the 6 characters of S.
  void put(int k, const char* name, double v) { std::memcpy(bufs[k] + vars[name]->offset, &v, 8); }
};

std::vector<std::string> names(const omb::ZvSymList& list) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < list.count; ++i) out.push_back(reinterpret_cast<Sym*>(list.items[i])->name);
  return out;
}

TEST(BindActualTest, FlagsChooseTheBoundSymbols) {
  BindSetup s;
  omb::ombbindactual(&s.m.model);
  ASSERT_NE(s.main.d.bind, nullptr);
  EXPECT_EQ(s.prog.begins, 1);
  // The result of the program's end call, 5 by default in FakeProgram, is kept as the record
  // switch.
  EXPECT_EQ(s.m.run.progrecswitch, 5);
  const std::map<std::string, std::vector<std::string>> expect = {
      {"S", {"S"}},
      {"V", {"V"}},                  // 0x01, but the program has no ACTUAL.V
      {"W", {}},                     // 0x03: 0x02 wins
      {"X", {"X"}},
      {"Y", {"Y", "ACTUAL.Y"}},      // 0x01: own symbol first
      {"Z", {}},                     // 0x02
  };
  ASSERT_EQ(s.main.d.bind->count, 6);
  std::vector<std::string> order;
  for (int32_t i = 0; i < s.main.d.bind->count; ++i) {
    const omb::OmbDataBindEntry& e = s.main.d.bind->entries[i];
    const std::string var(e.node->var->name, static_cast<size_t>(e.node->var->namelen));
    order.push_back(var);
    SCOPED_TRACE(var);
    EXPECT_EQ(names(e.list), expect.at(var));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"S", "V", "W", "X", "Y", "Z"}));  // column-list order
}

TEST(BindActualTest, NoMainDescriptionStillEndsTheBinding) {
  DataModel m(2);
  FakeProgram prog(1);
  prog.endresult = 3;
  m.model.program = &prog;
  omb::ombbindactual(&m.model);
  EXPECT_EQ(prog.begins, 1);
  EXPECT_EQ(m.run.progrecswitch, 3);
  // A main description without variables gives a table with no entries.
  Desc empty;
  m.descs[omb::kDescMain] = &empty.d;
  // Cleared so that the 3 checked below must come from the second binding and not be left over
  // from the first.
  m.run.progrecswitch = 0;
  omb::ombbindactual(&m.model);
  ASSERT_NE(empty.d.bind, nullptr);
  EXPECT_EQ(empty.d.bind->count, 0);
  EXPECT_EQ(m.run.progrecswitch, 3);
}

TEST(ObsToSymsTest, CopiesTheTasksRecordIntoItsInstance) {
  struct Case {
    const char* what;
    bool obsfield;
    bool planned;  // through a plan of the task's copies made before the record was read
  };
  // The direct and the planned copy run over the same record and must leave the same values, both
  // with and without an observation-number field.
  for (const Case& k : {Case{"with the observation-number field", true, false}, Case{"without it", false, false},
                        Case{"planned, with the observation-number field", true, true},
                        Case{"planned, without it", false, true}}) {
    SCOPED_TRACE(k.what);
    BindSetup s;
    // A negative offset means that the record has no observation-number field; the task's obs must
    // then keep the -1 set below.
    if (!k.obsfield) s.main.d.obsoff = -1;
    omb::ombbindactual(&s.m.model);
    s.put(1, "X", 1.5);
    s.put(1, "Y", 2.5);
    s.put(1, "Z", 3.5);
    s.put(1, "W", 4.5);
    std::memcpy(s.bufs[1] + s.vars["S"]->offset, "abc   ", 6);
    const int64_t obs = 7;
    if (k.obsfield) std::memcpy(s.bufs[1] + s.main.d.obsoff, &obs, 8);
    const uint64_t field = 0x1122334455667788u;
    std::memcpy(s.bufs[1] + s.main.d.fieldoff, &field, 8);
    s.tasks[1].obs = -1;
    if (k.planned) {
      omb::OmbObsPlan plan;
      omb::ombobsplan(&s.m.model, 1, &plan);
      // A plan without copies would not exercise the planned path, so the case would prove
      // nothing.
      EXPECT_FALSE(plan.copies.empty());
      omb::ombobstosymsplanned(&s.m.model, 1, &plan);
    } else {
      omb::ombobstosyms(&s.m.model, 1);
    }
    auto byname = [&](const std::string& n) -> Sym* {
      for (auto& p : s.prog.syms)
        if (p->name == n) return p.get();
      return nullptr;
    };
    EXPECT_EQ(s.prog.value(1, byname("X")), 1.5);
    EXPECT_EQ(s.prog.value(1, byname("Y")), 2.5);
    EXPECT_EQ(s.prog.value(1, byname("ACTUAL.Y")), 2.5);
    EXPECT_EQ(s.prog.value(1, byname("Z")), -1000.0 - s.prog.indexof(byname("Z")));  // bound to nothing
    EXPECT_EQ(s.prog.value(1, byname("W")), -1000.0 - s.prog.indexof(byname("W")));
    EXPECT_EQ(s.prog.value(0, byname("X")), -1000.0 - s.prog.indexof(byname("X")));  // other task untouched
    // Six characters are copied, trailing blanks included, as the length in the text record says.
    // The two '#' after them show that no terminator was written.
    EXPECT_EQ(std::string(s.prog.insts[1].texts[s.prog.indexof(byname("S"))], 8), "abc   ##");
    // The record holds the number as a 64-bit integer and the task keeps it as a double, so the
    // stored 7 must arrive as 7.0.
    EXPECT_EQ(s.tasks[1].obs, k.obsfield ? 7.0 : -1.0);
    EXPECT_EQ(s.tasks[1].obsfield, field);
    EXPECT_EQ(s.tasks[0].obsfield, 0u);
  }
}

// A plan made once serves every later record of its task; a plan of another
// task's instance is not used for this one.
TEST(ObsToSymsTest, APlanFollowsEachRecordOfItsTask) {
  BindSetup s;
  omb::ombbindactual(&s.m.model);
  Sym* x = nullptr;
  for (auto& p : s.prog.syms)
    if (p->name == "X") x = p.get();
  ASSERT_NE(x, nullptr);
  omb::OmbObsPlan mine, other;
  omb::ombobsplan(&s.m.model, 1, &mine);
  // Made for task 0 and passed below together with task 1. Its copies lead into another instance,
  // so using them would leave task 1's value unchanged.
  omb::ombobsplan(&s.m.model, 0, &other);
  for (double v : {1.25, -3.5, 1e300}) {
    SCOPED_TRACE(v);
    s.put(1, "X", v);
    omb::ombobstosymsplanned(&s.m.model, 1, &mine);
    EXPECT_EQ(s.prog.value(1, x), v);
    // The doubled value differs from what the first copy left behind, so a call that copied
    // nothing cannot pass.
    s.put(1, "X", 2 * v);
    omb::ombobstosymsplanned(&s.m.model, 1, &other);
    EXPECT_EQ(s.prog.value(1, x), 2 * v);
  }
}

TEST(SymbolLookupTest, DataOrProgramPath) {
  BindSetup s;
  s.put(0, "X", 11.0);
  s.put(1, "X", 12.0);
  Sym* xprog = s.prog.syms[static_cast<size_t>(2)].get();  // "X" in the program, flags 0x10
  ASSERT_EQ(xprog->name, "X");
  // The program's slot for X differs from both records, so the value read tells which path was
  // taken: 12 from task 1's record, 99 from the program.
  s.prog.insts[1].values[2] = 99.0;
  // Flags 0x90 are the data-set bit 0x10 of the other X plus 0x80, which sends the lookup to the
  // program although the data set has a variable of that name.
  Sym viaprog("X", 'n', 0x90);
  // The copy's byte image still points to the name in viaprog, which lives until the end of the
  // test.
  s.prog.syms.push_back(std::unique_ptr<Sym>(new Sym(viaprog)));
  Sym* x90 = s.prog.syms.back().get();
  s.prog.insts[1].values[s.prog.indexof(x90)] = 77.0;
  Sym* p = s.prog.add("PP", 'n', 0x00);
  s.prog.insts[1].values[s.prog.indexof(p)] = 5.0;
  struct Case {
    const char* what;
    Sym* sym;
    double value1;
  };
  const Case cases[] = {
      {"data-set symbol: task 1's record", xprog, 12.0},
      {"data-set symbol with 0x80: through the program", x90, 77.0},
      {"program symbol", p, 5.0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(omb::ombsymvalue(&s.m.model, k.sym, 1), k.value1);
  }
  // This form takes no task and gives the address in the first task's record.
  EXPECT_EQ(omb::ombsymaddr(&s.m.model, xprog), s.bufs[0] + s.vars["X"]->offset);
  EXPECT_EQ(omb::ombsymlisted(xprog), 1);
  EXPECT_EQ(omb::ombsymlisted(p), 0);
  // One address per task, in a new array or the caller's.
  void** made = nullptr;
  // A null array pointer makes the call supply an array. A non-null one, as in the next call, is
  // filled in place and left pointing to the caller's array.
  EXPECT_EQ(omb::ombsymaddrs(&s.m.model, xprog, &made), 2);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made[1], s.bufs[1] + s.vars["X"]->offset);
  void* mine[2] = {};
  void** minep = mine;
  EXPECT_EQ(omb::ombsymaddrs(&s.m.model, p, &minep), 2);
  EXPECT_EQ(minep, mine);
  EXPECT_EQ(mine[1], &s.prog.insts[1].values[s.prog.indexof(p)]);
  // The flags claim a data-set symbol, but the data set has no such variable. The result is 0
  // addresses and the caller's array stays as it was.
  Sym absent("NOPE", 'n', 0x10);
  void* untouched[2] = {nullptr, nullptr};
  void** up = untouched;
  EXPECT_EQ(omb::ombsymaddrs(&s.m.model, &absent, &up), 0);
  EXPECT_EQ(untouched[0], nullptr);
  // Sizes: 8, or the character length the program keeps.
  EXPECT_EQ(omb::ombsymsize(&s.m.model, p), 8);
  EXPECT_EQ(omb::ombsymsize(&s.m.model, s.prog.syms[0].get()), 6);
}

TEST(BindListTest, ResolveFillsEverySlotInOrder) {
  BindSetup s;
  Sym* a = s.prog.add("A");
  Sym* b = s.prog.add("B");
  Sym* c = s.prog.add("C");
  Sym* ode = s.prog.add("ODE");
  ode->b[27] = 1;  // in the ODE value vector
  // One slot more than is bound: a takes slot 0, the list of two takes 1 and 2, and ode takes 3.
  // Slot 4 must stay null, which shows that the list fills no more than its count.
  void* slots[5] = {};
  omb::ombbindadd(&s.tasks[1], a, &slots[0]);
  void* arr[2] = {b, c};
  omb::ZvSymList list{2, 0, reinterpret_cast<omb::ZvSymbol**>(arr), 0};
  omb::ombbindaddarr(&s.tasks[1], &list, &slots[1]);
  omb::ombbindadd(&s.tasks[1], ode, &slots[3]);
  void* inst = nullptr;
  omb::ombbindresolve(&s.m.model, 1, &inst);
  EXPECT_EQ(inst, &s.prog.insts[1]);
  EXPECT_EQ(slots[0], &s.prog.insts[1].values[s.prog.indexof(a)]);
  EXPECT_EQ(slots[1], &s.prog.insts[1].values[s.prog.indexof(b)]);
  EXPECT_EQ(slots[2], &s.prog.insts[1].values[s.prog.indexof(c)]);
  // A task without an ODE value vector keeps the program's address.
  EXPECT_EQ(slots[3], &s.prog.insts[1].values[s.prog.indexof(ode)]);
  EXPECT_EQ(slots[4], nullptr);
  EXPECT_EQ(s.tasks[0].bindhead, nullptr);
  // Nodes are kept in the order they were added.
  std::vector<void*> order;
  for (auto* n = static_cast<omb::OmbBindNode*>(s.tasks[1].bindhead); n != nullptr; n = n->next)
    order.push_back(n->symbol);
  // The list was added in one call but appears as separate nodes for b and c, so each symbol has a
  // node of its own.
  EXPECT_EQ(order, (std::vector<void*>{a, b, c, ode}));
}

TEST(RegSymTest, SymbolsAsOutputColumns) {
  BindSetup s;
  Desc out;
  Sym hidden("H", 'n', 0x04), blank("B", ' ', 0), text("T", 'c', 0);
  void* addrs[2] = {};
  // Flag 0x04 keeps a symbol out of the output. The offsets below confirm that it took no space:
  // the next column has 8 bytes, the text starts at 8, and the record ends at 8 + 12 = 20.
  EXPECT_EQ(omb::ombregsym(&s.m.model, &out.d, &hidden, 2, addrs, 8), nullptr);
  const omb::OmbDataVar* b = omb::ombregsym(&s.m.model, &out.d, &blank, 2, addrs, 8);
  const omb::OmbDataVar* t = omb::ombregsym(&s.m.model, &out.d, &text, 2, addrs, 12);
  ASSERT_TRUE(b && t);
  // A blank type is registered as numeric.
  EXPECT_EQ(b->type, 'n');
  EXPECT_EQ(t->type, 'c');
  EXPECT_EQ(t->offset, 8);
  EXPECT_EQ(out.d.reclen, 20);
}

TEST(DeclVarsTest, HandsTheSecondDataSetToTheProgram) {
  struct Case {
    const char* what;
    const char* csv;
    std::vector<std::string> names;
    std::vector<std::pair<std::string, uint64_t>> expect;  // name, value bits
  };
  auto bits = [](double v) { return datatest::bitsof(v); };
  // Records are handed over observation by observation and, within one, in the order of the name
  // list, not of the columns: the list C, B gives 70 before 7. A name the data set lacks, such as
  // Q, is passed over without a record.
  const Case cases[] = {
      {"listed names, each observation", "B,C\n1,10\n2,20\n", {"B", "Q", "C"},
       {{"B", bits(1)}, {"C", bits(10)}, {"B", bits(2)}, {"C", bits(20)}}},
      {"none of the names: nothing handed", "B,C\n1,10\n2,20\n", {"Q"}, {}},
      // No observation was read, so the cleared buffer is not a value of the
      // data set: nothing is handed.
      {"empty data set: nothing handed", "B,C\n", {"B"}, {}},
      {"one observation: handed once", "B,C\n7,70\n", {"C", "B"}, {{"C", bits(70)}, {"B", bits(7)}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    char tmpl[] = "/tmp/ombdeclXXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, k.csv, std::strlen(k.csv)), static_cast<ssize_t>(std::strlen(k.csv)));
    close(fd);
    std::string err;
    auto second = ombhost::opencsv(tmpl, {}, &err);
    // Removed before the assertion, so that the temporary file goes away even when opening it
    // failed.
    unlink(tmpl);
    ASSERT_NE(second, nullptr) << err;
    DataModel m(2);
    FakeProgram prog(1);
    m.model.program = &prog;
    m.descs[omb::kDescSecond] = second->desc();
    struct NameEntry {
      const char* name;
      int32_t len;
    };
    std::vector<NameEntry> entries;
    for (const auto& n : k.names) entries.push_back({n.c_str(), static_cast<int32_t>(n.size())});
    std::vector<NameEntry*> ptrs;
    // The pointers are taken only after entries is complete, because a push_back could move its
    // elements.
    for (auto& e : entries) ptrs.push_back(&e);
    struct ParmList {
      int32_t count;
      NameEntry** entries;
    } parms{static_cast<int32_t>(ptrs.size()), ptrs.data()};
    m.run.parmlist = &parms;
    omb::ombdeclvars(&m.model);
    ASSERT_EQ(prog.registered.size(), k.expect.size());
    for (size_t i = 0; i < k.expect.size(); ++i) {
      const auto& rec = prog.registered[i].second;
      EXPECT_EQ(prog.registered[i].first, k.expect[i].first);
      uint64_t v, m1, m2;
      // The record starts with the value, followed by two missing values at 8 and 16, and has 8
      // blanks at 40. The shift by 40 leaves the top three bytes, which mark the standard missing
      // value whatever the lower bytes hold.
      std::memcpy(&v, rec.data(), 8);
      std::memcpy(&m1, rec.data() + 8, 8);
      std::memcpy(&m2, rec.data() + 16, 8);
      EXPECT_EQ(v, k.expect[i].second);
      EXPECT_EQ(m1 >> 40, 0xFFFFD1u);
      EXPECT_EQ(m2 >> 40, 0xFFFFD1u);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec.data()) + 40, 8), "        ");
    }
  }
}

TEST(MomentLabelTest, PairsThenParametersThenResidual) {
  DataModel m;
  const char* eqs[] = {"Y1", "LONGEQNAME"};
  const char* insts[] = {"ONE", "X"};
  const char* parms[] = {"A", "B0"};
  struct Case {
    const char* what;
    int32_t ninst;
    int32_t width;
    std::vector<std::string> labels;
  };
  // A slot holds the longest equation name, the longest instrument name, a comma and a terminator:
  // "LONGEQNAME,ONE" has 14 characters and fits the width 10 + 3 + 2 = 15 exactly. Without
  // instruments the width is 10 + 2 = 12.
  const Case cases[] = {
      {"two equations by two instruments", 2, 10 + 3 + 2,
       {"Y1,ONE", "Y1,X", "LONGEQNAME,ONE", "LONGEQNAME,X", "A", "B0", "RESIDUAL"}},
      {"no instruments: parameters and RESIDUAL", 0, 10 + 2, {"A", "B0", "RESIDUAL"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const omb::OmbMomLabels l =
        omb::ombmomlabels(&m.model, static_cast<omb::ZvPool*>(m.model.pool), eqs, 2, insts, k.ninst, parms, 2);
    EXPECT_EQ(l.width, k.width);
    ASSERT_EQ(l.count, static_cast<int32_t>(k.labels.size()));
    for (int32_t i = 0; i < l.count; ++i) {
      EXPECT_EQ(l.labels[i], k.labels[static_cast<size_t>(i)]);
      EXPECT_EQ(l.labels[i], l.block + static_cast<ptrdiff_t>(i) * l.width);
    }
  }
  // The width of the equation part is at least 8.
  const char* shorteq[] = {"Y"};
  const char* longparm[] = {"AVERYLONGPARAMETER"};
  const omb::OmbMomLabels l = omb::ombmomlabels(&m.model, static_cast<omb::ZvPool*>(m.model.pool), shorteq, 1,
                                                nullptr, 0, longparm, 1);
  // The equation name has one character and is raised to 8, so the width is 8 + 2 = 10. Parameter
  // names do not widen the slot: the long one keeps 9 characters and the terminator.
  EXPECT_EQ(l.width, 10);
  EXPECT_EQ(std::string(l.labels[0]), "AVERYLONG");  // cut to the slot
}

// The front end's whole road: a CSV file with BY groups opened as the main
// description with one part per task, its variables bound to the program's
// symbols, and each task reading the groups it expects through its cursor.
TEST(FrontEndTest, TasksReadTheirByGroupsIntoBoundSymbols) {
  char tmpl[] = "/tmp/ombfrontXXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  const std::string csv = "firm,t,y,x\nA,1,10,.\nA,2,11,1\nA,3,12,2\nB,1,20,3\nB,2,21,4\nC,1,30,5\nC,2,31,6\n";
  ASSERT_EQ(write(fd, csv.data(), csv.size()), static_cast<ssize_t>(csv.size()));
  close(fd);
  ombhost::CsvOptions opt;
  opt.by = {"firm"};
  opt.nparts = 2;
  // Groups count from 0 in file order: A is 0, B is 1 and C is 2. Even groups go to part 0 and odd
  // ones to part 1, which matches the groups the two tasks ask for below.
  opt.partof = [](int64_t, int64_t group) { return static_cast<int32_t>(group % 2); };
  // With this flag y is bound to two symbols, its own and ACTUAL.y, so both are expected to hold
  // the same value.
  opt.flags["y"] = omb::kVarActual;
  std::string err;
  auto ds = ombhost::opencsv(tmpl, opt, &err);
  unlink(tmpl);
  ASSERT_NE(ds, nullptr) << err;

  DataModel m(2);
  ombhost::DataService svc;
  m.model.datasvc = svc.object();
  m.solve.count0 = 2;  // two tasks; task k takes groups k, k + 2, ...
  omb::SimJobHead jobs[2] = {};
  jobs[1].group = 1;
  omb::SimJobHead* jobptrs[2] = {&jobs[0], &jobs[1]};
  omb::SimSolveHead block{};
  block.jobs = jobptrs;
  m.model.solveblock = &block;
  omb::OmbTaskRec tasks[2] = {};
  tasks[0].model = tasks[1].model = &m.model;
  m.model.tasks = tasks;
  FakeProgram prog(2);
  m.model.program = &prog;
  Sym* y = prog.add("y");
  Sym* actual = prog.add("ACTUAL.y");
  Sym* x = prog.add("x");
  prog.add("firm", 'c');
  m.descs[omb::kDescMain] = ds->desc();
  omb::ombcollist(&m.model, ds->desc());
  omb::ombbindactual(&m.model);
  EXPECT_EQ(omb::ombdsnobs(&m.model, ds->desc()), 7);

  // (task, group expected, y, ACTUAL.y, x missing?, observation number)
  struct Seen {
    int task;
    int64_t group;
    double y, actual;
    bool xmissing;
    double obs;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  for (int k = 0; k < 2; ++k) {
    omb::OmbObsCursor* c = &ds->desc()->cursors[k];
    int32_t status = omb::ombcurrewind(c);
    for (int item = 0; item < 2; ++item) {
      // Must be set before the expected group is asked for, since that is the job's first group
      // plus its finished items times the two tasks. Task 0 wants 0 and then 2; task 1 wants 1 and
      // then 3, which does not exist.
      jobs[k].outerdone = item;
      const int64_t want = omb::ombcurgroupno(&m.model, c);
      // The loop also ends when the cursor stands on a record of a later group. That record is not
      // consumed, so the next item starts with it without another read.
      while (status == 0 && omb::ombcuringroup(&m.model, c) == 1) {
        omb::ombobstosyms(&m.model, k);
        seen.push_back({k, want, prog.value(k, y), prog.value(k, actual),
                        (datatest::bitsof(prog.value(k, x)) >> 48) == 0xFFFF, tasks[k].obs});
        status = omb::ombcurnext(c);
      }
    }
    EXPECT_NE(status, 0);  // every observation of the part was read
  }
  // Observation numbers count rows of the whole file, not of the part: task 0 goes from 3 to 6
  // because rows 4 and 5 belong to group B in the other part.
  const std::vector<Seen> expect = {
      {0, 0, 10, 10, true, 1}, {0, 0, 11, 11, false, 2}, {0, 0, 12, 12, false, 3},
      {0, 2, 30, 30, false, 6}, {0, 2, 31, 31, false, 7},
      {1, 1, 20, 20, false, 4}, {1, 1, 21, 21, false, 5},
  };
  EXPECT_EQ(seen, expect);
}

}  // namespace

// Moment labels of a thread context: the full problem's equations and
// parameters, the context's instruments, and with the run options'
// per-equation instrument chain each equation record's own list.
namespace {
struct MomCtx {
  datatest::DataModel m;
  std::vector<std::unique_ptr<omb::ZvSymbol>> syms;
  std::vector<omb::ZvSymbol*> eqs, insts, parms;
  std::vector<std::vector<omb::ZvSymbol*>> own;
  std::vector<omb::FitSymList> ownlists;
  std::vector<omb::FitEqRec> eqrecs;
  std::unique_ptr<omb::OmbThreadCtx> ctx = std::make_unique<omb::OmbThreadCtx>();
  // The name is duplicated on the heap because the symbol keeps a bare pointer; the destructor
  // frees it. Symbols are held through unique_ptr, so the returned address stays good while more
  // are added.
  omb::ZvSymbol* sym(const std::string& name) {
    auto s = std::make_unique<omb::ZvSymbol>();
    s->name = strdup(name.c_str());
    s->namelen = static_cast<uint16_t>(name.size());
    syms.push_back(std::move(s));
    return syms.back().get();
  }
  ~MomCtx() {
    for (auto& s : syms) free(s->name);
  }
  // Borrows the vector's storage, so the vector must be complete before this is called and must
  // not grow afterwards.
  static omb::FitSymList list(std::vector<omb::ZvSymbol*>& v) {
    return omb::FitSymList{static_cast<uint32_t>(v.size()), 0, v.data(), v.size()};
  }
  void build(const std::vector<std::string>& e, const std::vector<std::string>& i, const std::vector<std::string>& p,
             const std::vector<std::vector<std::string>>* pereq) {
    for (const auto& n : e) eqs.push_back(sym(n));
    for (const auto& n : i) insts.push_back(sym(n));
    for (const auto& n : p) parms.push_back(sym(n));
    ctx->model = &m.model;
    ctx->pool = m.model.pool;
    ctx->instlist = list(insts);
    omb::FitProblem& full = ctx->problems[omb::kProbFull];
    full.resfns = list(eqs);
    full.parms = list(parms);
    full.nparms = static_cast<int32_t>(parms.size());
    if (pereq != nullptr) {
      // All three are sized before the loop because they point into each other: an equation record
      // points to its list, and the list to the symbols in own. Growing one of them later would
      // leave those pointers dangling.
      own.resize(e.size());
      ownlists.resize(e.size());
      eqrecs.resize(e.size());
      for (size_t k = 0; k < e.size(); ++k) {
        for (const auto& n : (*pereq)[k]) own[k].push_back(sym(n));
        ownlists[k] = list(own[k]);
        eqrecs[k].ninst = static_cast<int32_t>(own[k].size());
        eqrecs[k].instlist = &ownlists[k];
      }
      full.eqrecs = eqrecs.data();
      m.run.eqinstchain = &ownlists;  // any non-null chain selects the per-equation lists
    }
  }
};
}  // namespace

TEST(MomentLabelTest, ThreadContextSharedAndPerEquationInstruments) {
  struct Case {
    const char* what;
    std::vector<std::string> eqs, insts, parms;
    bool pereq;
    std::vector<std::vector<std::string>> own;
    int32_t width;
    std::vector<std::string> labels;
  };
  // Equation names shorter than 8 count as 8, so Y1 and DEMAND with PRICE give 8 + 5 + 2 = 15.
  // With own lists the width follows those lists: LAGGEDX, absent from the shared list, gives 8 +
  // 7 + 2 = 17. An equation with an empty list, such as Y2 in the third case, adds no label, and
  // each list keeps its own order.
  const Case cases[] = {
      {"shared list: every equation with every instrument", {"Y1", "DEMAND"}, {"ONE", "PRICE"}, {"A", "B"}, false,
       {}, 8 + 5 + 2, {"Y1,ONE", "Y1,PRICE", "DEMAND,ONE", "DEMAND,PRICE", "A", "B", "RESIDUAL"}},
      {"no instruments: parameters and RESIDUAL in slots of width L_E + 2", {"CONSUMPTION"}, {}, {"A", "B", "C"},
       false, {}, 11 + 2, {"A", "B", "C", "RESIDUAL"}},
      {"own lists of different lengths, in equation order", {"Y1", "Y2", "Y3"}, {"ONE", "X", "Z"}, {"A"}, true,
       {{"ONE", "Z"}, {}, {"X", "Z", "ONE"}}, 8 + 3 + 2,
       {"Y1,ONE", "Y1,Z", "Y3,X", "Y3,Z", "Y3,ONE", "A", "RESIDUAL"}},
      {"own lists longer than the shared list still fit", {"Y1", "Y2"}, {"X"}, {"A"}, true,
       {{"ONE", "X", "LAGGEDX"}, {"ONE", "X"}}, 8 + 7 + 2,
       {"Y1,ONE", "Y1,X", "Y1,LAGGEDX", "Y2,ONE", "Y2,X", "A", "RESIDUAL"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    MomCtx c;
    c.build(k.eqs, k.insts, k.parms, k.pereq ? &k.own : nullptr);
    const omb::OmbMomLabels l = omb::ombmomlabels(c.ctx.get());
    EXPECT_EQ(l.width, k.width);
    ASSERT_EQ(l.count, static_cast<int32_t>(k.labels.size()));
    for (int32_t i = 0; i < l.count; ++i) {
      EXPECT_EQ(l.labels[i], k.labels[static_cast<size_t>(i)]);
      EXPECT_EQ(l.labels[i], l.block + static_cast<ptrdiff_t>(i) * l.width);
    }
  }
}

TEST(MomentLabelTest, RaisedErrorFlagStopsBeforeLabelling) {
  MomCtx c;
  c.build({"Y1"}, {"ONE"}, {"A"}, nullptr);
  // With the flag up before the call, the result is empty: no labels and no block, although the
  // context itself is complete.
  c.m.errorflag = 1;
  const omb::OmbMomLabels l = omb::ombmomlabels(c.ctx.get());
  EXPECT_EQ(l.count, 0);
  EXPECT_EQ(l.block, nullptr);
}
