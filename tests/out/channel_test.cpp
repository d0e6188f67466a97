// The table channel: descriptors handed to the table service, column
// bindings, rows copied at emission, and a run without a table service.
#include <climits>
#include <vector>

#include "run/run.h"
#include "hostdata.h"
#include "outfixture.h"

namespace {

using outtest::OutModel;

// A table service that keeps copies of what it is handed.
struct SeenColumn {
  std::string name;
  std::u16string label;      // the whole 64-byte buffer, up to the first zero unit
  int labelunits = 0;        // units before a terminator, at most 32
  int32_t type = 0;
  uint64_t width = 0;
  omb::OutColumnBind* bind = nullptr;
  // Starts as a non-null marker, so a null seen later must have come from the binding that rec_add
  // was handed.
  void* valueatadd = reinterpret_cast<void*>(1);
};
// Keeps the raw descriptor bytes for checks by offset, and separate copies of the path and title
// text. The pointers inside desc are copied as they stand, so they are only good while the strings
// they name live.
struct RecordingChannel : omb::ZvTableChannel {
  std::vector<unsigned char> desc;  // the 80 bytes of the last table descriptor
  std::u16string path, title;
  omb::ZvTable table{};
  std::vector<SeenColumn> columns;
  int rows = 0;
};
// The add-column entry receives a table and no channel, so it finds its recorder here. A test sets
// this before it creates a table.
RecordingChannel* g_channel = nullptr;

// Handles given out by position in the channel's column list, so one channel can take at most
// eight columns.
omb::ZvTableColumn g_columns[8];

// Copies the descriptor's contents during the call and keeps only the binding's address, which the
// tests compare with what outaddcolumn returns.
omb::ZvTableColumn* rec_add(omb::ZvTable*, const omb::OutColumnDesc* d, uint64_t) {
  SeenColumn c;
  c.name = d->name;
  // The bound comes before the read, because a label of 32 units fills the buffer and has no
  // terminator to stop at.
  for (c.labelunits = 0; c.labelunits < 32 && d->label[c.labelunits] != 0; ++c.labelunits) {
  }
  c.label.assign(d->label, static_cast<size_t>(c.labelunits));
  c.type = d->type;
  c.width = d->width;
  c.bind = d->bind;
  // Taken now because the library may fill in the value address after this call returns; reading
  // it later through bind would hide that order.
  c.valueatadd = d->bind->value;
  g_channel->columns.push_back(c);
  // The column was just pushed, so size minus one is its own index: the first column gets
  // g_columns[0].
  return &g_columns[g_channel->columns.size() - 1];
}
// The library calls services by slot position, and adding a column is slot 1. Slot 0 is null, so
// nothing may be called through it on a recorded table.
void* const kRecTableMethods[] = {nullptr, reinterpret_cast<void*>(&rec_add)};

// Stands in for the service's create entry: records the descriptor, then returns the table
// embedded in the channel, so the table lives exactly as long as the channel does.
omb::ZvTable* rec_create(omb::ZvTableChannel* ch, const omb::OutTableDesc* d, uint64_t) {
  auto* r = static_cast<RecordingChannel*>(ch);
  const auto* bytes = reinterpret_cast<const unsigned char*>(d);
  r->desc.assign(bytes, bytes + sizeof *d);
  r->path.assign(d->path, d->pathlen);
  // A null title is recorded as empty text; the test tells null from empty by the pointer kept in
  // desc.
  r->title = d->title != nullptr ? std::u16string(d->title, d->titlelen) : u"";
  // Must be set before the table is returned, since outaddcolumn reaches rec_add through this
  // table.
  r->table.methods = kRecTableMethods;
  return &r->table;
}
// Creating a table is slot 4 of the channel's methods; the slots before it are null.
void* const kRecChannelMethods[] = {nullptr, nullptr, nullptr, nullptr, reinterpret_cast<void*>(&rec_create)};

// Reads a field at a byte offset. Copying with memcpy avoids alignment and aliasing trouble on a
// plain byte buffer.
template <class T>
T at(const std::vector<unsigned char>& bytes, size_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

// Checks the state the fixture leaves after output start-up: a channel is open, the item tree was
// made exactly once with the expected descriptor, and no labels are counted yet.
TEST(ChannelTest, OutinitOpensTheChannelAndTheItemTree) {
  OutModel m;
  EXPECT_NE(m.model.tablechan, nullptr);
  EXPECT_EQ(m.model.itemtree, &m.trees.tree);
  EXPECT_EQ(m.trees.made, 1);
  EXPECT_EQ(m.trees.desc.one, 1u);
  EXPECT_EQ(m.trees.desc.keyoff, 16u);
  EXPECT_EQ(m.trees.desc.keykind, 0u);
  EXPECT_EQ(m.trees.desc.flag, 0u);
  EXPECT_EQ(m.trees.desc.ops, &omb::outitemops);
  EXPECT_EQ(m.model.labelcount, 0u);
}

// Runs outcreatetable against the recording channel and checks the 80-byte descriptor field by
// field at fixed offsets, so a change in the layout shows up here.
TEST(ChannelTest, TableDescriptorPathTitleFlagAndColumnGroup) {
  struct Case {
    const char* label;
    const char16_t* name;
    const char* qualifier;
    int32_t number;
    const char16_t* title;
    const char* group;
    int32_t stopword;
    const char16_t* path;
  };
  // A name longer than the formatter's first buffer.
  static const std::u16string longname(600, u'N');
  // Static, like longname, because the cases hold bare pointers into these strings. The path comes
  // to 606 units: 600 for the name and 6 for the rest.
  static const std::u16string longpath = longname + u" GMM 4";
  // A path is name, blank, qualifier, blank, number. A null and an empty qualifier both leave the
  // two blanks side by side, as in "ResidSummary  0".
  const Case cases[] = {
      {"stage and group", u"HeteroTest", "2SLS", 3, nullptr, nullptr, 0, u"HeteroTest 2SLS 3"},
      {"long name", longname.c_str(), "GMM", 4, nullptr, nullptr, 0, longpath.c_str()},
      {"no qualifier leaves two blanks", u"ResidSummary", nullptr, 0, nullptr, nullptr, 0, u"ResidSummary  0"},
      {"empty qualifier, run level", u"ProgList", "", -1, u"Listing of Compiled Program Code", nullptr, 0,
       u"ProgList  -1"},
      {"column group, stop word set", u"CollinDiagnostics", "OLS", 12, nullptr, "Parameter", 1,
       u"CollinDiagnostics OLS 12"},
      {"largest group number", u"T", "FIML", INT_MAX, nullptr, "Solution", 0, u"T FIML 2147483647"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OutModel m;
    RecordingChannel ch;
    ch.methods = kRecChannelMethods;
    g_channel = &ch;
    // The recording channel is a local that dies before the model, so the model's own channel is
    // put back before an assertion can leave the test.
    void* saved = m.model.tablechan;
    m.model.tablechan = &ch;
    m.run.stopword = c.stopword;
    EXPECT_EQ(omb::outcreatetable(&m.model, c.name, c.title, c.qualifier, c.number, c.group), &ch.table);
    m.model.tablechan = saved;
    ASSERT_EQ(ch.desc.size(), 80u);
    EXPECT_EQ(ch.path, c.path);
    // The length counts UTF-16 units without the terminator: "HeteroTest 2SLS 3" gives 17.
    EXPECT_EQ(at<uint64_t>(ch.desc, 8), std::u16string_view(c.path).size());
    // The path is zero-terminated.
    EXPECT_EQ(at<const char16_t*>(ch.desc, 24)[std::u16string_view(c.path).size()], 0);
    const std::u16string title = c.title != nullptr ? c.title : u"";
    // Compares addresses, not text: the title pointer is passed through unchanged, null included.
    // The group pointer below is checked the same way.
    EXPECT_EQ(at<const char16_t*>(ch.desc, 32), c.title);
    EXPECT_EQ(at<uint64_t>(ch.desc, 16), title.size());
    // A set stop word becomes -1 in the descriptor, so the case with stop word 1 expects -1 and
    // not 1.
    EXPECT_EQ(at<int32_t>(ch.desc, 40), c.stopword != 0 ? -1 : 0);
    EXPECT_EQ(at<int32_t>(ch.desc, 60), 1);
    EXPECT_EQ(at<const char*>(ch.desc, 64), c.group);
    // These are the remaining four-byte words of the 80 bytes; together with the fields checked
    // above they cover the whole descriptor.
    for (size_t off : {0, 4, 44, 48, 52, 56, 72, 76}) EXPECT_EQ(at<uint32_t>(ch.desc, off), 0u) << off;
  }
}

TEST(ChannelTest, TableMadeForAContextCarriesThatContextsStop) {
  // A table made on the thread of a thread context is incomplete when that
  // context's group stopped, not when another context of the run did.
  struct Case {
    const char* label;
    int32_t own, run;
    int32_t flag;
  };
  // The first case decides it: the run's stop word is set but the context's own is 0, so the flag
  // must stay 0.
  const Case cases[] = {
      {"another context stopped", 0, 1, 0},
      {"this context stopped", 1, 1, -1},
      {"nothing stopped", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OutModel m;
    RecordingChannel ch;
    ch.methods = kRecChannelMethods;
    g_channel = &ch;
    void* saved = m.model.tablechan;
    m.model.tablechan = &ch;
    omb::OmbThreadCtx ctx{};
    ctx.model = &m.model;
    ctx.stopword = c.own;
    m.run.stopword = c.run;
    // The key has to exist before the context can be attached to this thread. Teardown runs the
    // other way round: clear the context, then delete the key.
    ASSERT_EQ(omb::zvnewtlskey(omb::ombhost(), &m.model.tlskey1), 0u);
    omb::ombtlssetctx(&m.model, &ctx);
    EXPECT_EQ(omb::outcreatetable(&m.model, u"ResidSummary", nullptr, "OLS", 1, nullptr), &ch.table);
    // The context is a local of this loop pass, so it must be detached before the pass ends.
    omb::ombtlsclearctx(&m.model);
    omb::zvdeltlskey(omb::ombhost(), m.model.tlskey1);
    m.model.tablechan = saved;
    ASSERT_EQ(ch.desc.size(), 80u);
    EXPECT_EQ(at<int32_t>(ch.desc, 40), c.flag);
  }
}

TEST(ChannelTest, ColumnDescriptorLabelAndLateBinding) {
  OutModel m;
  RecordingChannel ch;
  ch.methods = kRecChannelMethods;
  g_channel = &ch;
  m.model.tablechan = nullptr;
  void* saved = m.model.tablechan;
  m.model.tablechan = &ch;
  omb::ZvTable* t = omb::outcreatetable(&m.model, u"X", nullptr, "", 0, nullptr);
  // The saved value is null, so the model has no channel from here on; the columns below reach the
  // service through the table alone.
  m.model.tablechan = saved;
  ASSERT_EQ(t, &ch.table);

  // A catalogue text longer than 32 units is cut to 32 and fills the buffer.
  const uint32_t longlabel = 0x863fcaa6u;
  const std::string longtext = outtest::catalogue(longlabel);
  // If the catalogue text were shortened to 32 units or fewer, the cut would no longer be
  // exercised, so the test stops instead of passing.
  ASSERT_GT(longtext.size(), 32u);
  struct Case {
    uint32_t label;
    const char* name;
    int32_t type;
    int32_t width;
    std::string expect;
  };
  int32_t ivalue = 0;
  double dvalue = 0;
  char text8[9] = {};
  // The expected cut counts bytes while the library counts UTF-16 units; the two agree as long as
  // the first 32 characters are ASCII.
  const Case cases[] = {
      {omb::kOutMsgRangeVar, "Var", omb::kOutText8, 8, outtest::catalogue(omb::kOutMsgRangeVar)},
      {longlabel, "Long", omb::kOutDouble, 8, longtext.substr(0, 32)},
      {0, "NoLabel", omb::kOutInt32, 4, ""},
  };
  // Same order as the cases: text, double, integer.
  void* slots[] = {text8, &dvalue, &ivalue};
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    omb::OutColumnBind* b = omb::outaddcolumn(&m.model, t, c.label, c.name, c.type, slots[k], c.width);
    ASSERT_NE(b, nullptr);
    // Refers into the vector, so it is valid only until the next column is added.
    const SeenColumn& seen = ch.columns.back();
    EXPECT_EQ(seen.name, c.name);
    EXPECT_EQ(ombhost::hostutf8(seen.label), c.expect);
    EXPECT_EQ(seen.type, c.type);
    EXPECT_EQ(seen.width, static_cast<uint64_t>(c.width));
    EXPECT_EQ(seen.bind, b);
    // The service saw no value address yet; the library set it afterwards.
    EXPECT_EQ(seen.valueatadd, nullptr);
    // The handle returned by the service ends up in the binding, which ties the binding to its
    // column.
    EXPECT_EQ(b->column, &g_columns[ch.columns.size() - 1]);
    EXPECT_EQ(b->value, slots[k]);
  }
  // All 32 units of the 64-byte buffer are in use, so a reader must stop at the buffer's end and
  // not look for a zero.
  EXPECT_EQ(ch.columns[1].labelunits, 32);
}

// Writes a small table: four typed columns, six rows; returns the sum of
// what a caller would compute along the way.
struct RowSlots {
  int32_t count = 0;
  double value = 0;
  // Padded with blanks and not zero-terminated; the column width alone tells where it ends.
  char name8[8];
  char16_t name16[6];
};

// The columns are bound once and the slots are then overwritten for each row, so the slots must
// outlive the last emission. The sum depends on the row count alone: three rows give 10 + 20 + 30
// = 60.
double writetable(omb::OmbModel* model, RowSlots* s, const std::vector<double>& values) {
  omb::ZvTable* t = omb::outcreatetable(model, u"RowCopy", nullptr, "OLS", 2, nullptr);
  omb::outaddcolumn(model, t, 0, "Count", omb::kOutInt32, &s->count, 4);
  omb::outaddcolumn(model, t, 0, "Value", omb::kOutDouble, &s->value, 8);
  omb::outaddcolumn(model, t, 0, "Name8", omb::kOutText8, s->name8, 8);
  // Widths are in bytes, so six UTF-16 units make 12.
  omb::outaddcolumn(model, t, 0, "Name16", omb::kOutText16, s->name16, 12);
  double sum = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    s->count = static_cast<int32_t>(10 * (i + 1));
    s->value = values[i];
    // Blanks out the previous row's text first; otherwise "odd" written over "even" would read
    // "oddn".
    std::memset(s->name8, ' ', 8);
    std::memcpy(s->name8, i % 2 == 0 ? "even" : "odd", i % 2 == 0 ? 4 : 3);
    for (char16_t& ch : s->name16) ch = u' ';
    s->name16[0] = static_cast<char16_t>(u'a' + i);
    s->name16[1] = u'\u00e9';
    // No values are passed: the row is picked up through the bound slots, so they must be filled
    // before this call.
    omb::outtablerow(t);
    sum += s->count;
  }
  return sum;
}

TEST(ChannelTest, RowsAreCopiedWhenEmittedAndMissingCodesRender) {
  OutModel m;
  RowSlots slots;
  // One ordinary number at each end, with four different missing codes between them.
  const std::vector<double> values = {1.25, outtest::missingcode(outtest::kStandard),
                                      outtest::missingcode(outtest::letter('B')),
                                      outtest::missingcode(outtest::kUnderscore),
                                      outtest::missingcode(outtest::letter('I')), -0.5};
  writetable(&m.model, &slots, values);
  // Both formats are rendered from the same emitted rows, after the slots have taken their last
  // values.
  const std::string json = m.render(ombhost::TableFormat::kJson);
  const std::string csv = m.render(ombhost::TableFormat::kCsv);
  // Each row keeps the values of its own emission although the slots were
  // reused; the listing shows each missing value's code, JSON null.
  const char* rows[] = {
      R"({"Count":10,"Value":1.25,"Name8":"even","Name16":"aé"})",
      R"({"Count":20,"Value":null,"Name8":"odd","Name16":"bé"})",
      R"({"Count":30,"Value":null,"Name8":"even","Name16":"cé"})",
      R"({"Count":40,"Value":null,"Name8":"odd","Name16":"dé"})",
      R"({"Count":50,"Value":null,"Name8":"even","Name16":"eé"})",
      R"({"Count":60,"Value":-0.5,"Name8":"odd","Name16":"fé"})",
  };
  for (const char* row : rows) {
    SCOPED_TRACE(row);
    EXPECT_NE(json.find(row), std::string::npos) << json;
  }
  // The leading newline pins the match to the start of a row. The codes show as ".", ".B", "._"
  // and ".I", and the blank padding of the text columns is dropped.
  EXPECT_NE(csv.find("\n10,1.25,even,aé\n20,.,odd,bé\n30,.B,even,cé\n40,._,odd,dé\n50,.I,even,eé\n60,-0.5,odd,fé\n"),
            std::string::npos)
      << csv;
  EXPECT_NE(json.find("\"path\":\"RowCopy OLS 2\""), std::string::npos);
}

// Writes the same table with and without a service and compares what the caller is left with: the
// sum and the slots.
TEST(ChannelTest, WithoutTableServiceNothingIsRenderedAndResultsAreUnchanged) {
  const std::vector<double> values = {3.5, outtest::missingcode(outtest::kStandard), 7.0};
  RowSlots with, without;
  double sumwith = 0, sumwithout = 0;
  std::string rendered;
  {
    OutModel m(true);
    sumwith = writetable(&m.model, &with, values);
    rendered = m.close();
    EXPECT_EQ(m.errorflag, 0);
  }
  // Recording is on only for the run without a service, which must leave no message behind.
  ombhost::hostrecordmessages(true);
  {
    OutModel m(false);
    EXPECT_EQ(m.model.tablechan, nullptr);
    sumwithout = writetable(&m.model, &without, values);
    EXPECT_EQ(m.close(), "");
    EXPECT_EQ(m.errorflag, 0);
    EXPECT_TRUE(ombhost::hostmessagerecords(static_cast<omb::ZvMessages*>(m.model.msgs)).empty());
    // A binding without a table still holds its slot.
    int32_t slot = 0;
    // With a null table nothing can be registered, yet the caller still gets a usable binding with
    // a null column.
    omb::OutColumnBind* b = omb::outaddcolumn(&m.model, nullptr, 0, "C", omb::kOutInt32, &slot, 4);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->column, nullptr);
    EXPECT_EQ(b->value, &slot);
    // Emitting to a null table is accepted and returns 0, so callers need no check of their own.
    EXPECT_EQ(omb::outtablerow(nullptr), 0);
  }
  ombhost::hostrecordmessages(false);
  // The listing heading puts the qualifier first and splits the table name into words.
  EXPECT_NE(rendered.find("OLS Row Copy\n"), std::string::npos);
  EXPECT_EQ(sumwith, sumwithout);
  EXPECT_EQ(with.count, without.count);
  // Compares bits because == would treat 0.0 and -0.0 as equal and a NaN as different from itself.
  EXPECT_EQ(std::bit_cast<uint64_t>(with.value), std::bit_cast<uint64_t>(without.value));
  EXPECT_EQ(std::memcmp(with.name8, without.name8, sizeof with.name8), 0);
}

TEST(ChannelTest, SourceLinesAreCutAt259BytesAndCounted) {
  OutModel m;
  omb::OutSourceRec rec{};
  rec.table = omb::outcreatetable(&m.model, u"ProgList", u"Listing of Compiled Program Code", "", -1, nullptr);
  // The column is bound to the record's own text buffer, so each line has to pass through that
  // buffer to reach the table.
  omb::outaddcolumn(&m.model, rec.table, 0, "Source", omb::kOutText8, rec.text, omb::kOutSourceChars);
  const std::string longline(300, 'x');
  struct Case {
    std::string line;
    std::string shown;
  };
  // The empty line comes after the long one on purpose: it shows that no text is left over in the
  // buffer.
  const Case cases[] = {{"y = a + b*x;", "y = a + b*x;"}, {longline, std::string(259, 'x')}, {"", ""}};
  int32_t lines = 0;
  for (const Case& c : cases) {
    omb::outsourceline(&rec, c.line.data(), static_cast<int64_t>(c.line.size()));
    omb::outcountline(&lines);
    // Reading up to the first zero also proves that the cut line is terminated: 300 bytes in, 259
    // shown.
    EXPECT_EQ(std::string(rec.text), c.shown);
  }
  EXPECT_EQ(lines, 3);
  const std::string csv = m.render(ombhost::TableFormat::kCsv);
  // The empty line still makes a row, hence the two newlines at the end.
  EXPECT_EQ(csv, "ProgList  -1\nSource\ny = a + b*x;\n" + std::string(259, 'x') + "\n\n");
}

// ---- data-set output service -------------------------------------------------

// A recording service laid out as the front end's: its operation table at
// word 2; a writer holds its release and add-row functions at words 2 and 3.
struct FakeWriter {
  void* word0 = nullptr;
  void* word1 = nullptr;
  void* release = nullptr;
  void* addrow = nullptr;
};
// Records what the library asks of the service. It holds a single writer, which every open hands
// out again.
struct FakeData : omb::OmbDataService {
  std::vector<uint64_t> reclens;
  std::vector<std::string> rows;
  int released = 0;
  int closed = 0;
  FakeWriter writer{};
};
// The row, release and close functions do not receive the service, so they reach it here.
FakeData* g_data = nullptr;

omb::ZvStatus fd_row(void* w, const void* rec) {
  EXPECT_EQ(w, &g_data->writer);
  // A row arrives without its length, so the one given at the latest open is used. The explicit
  // length also keeps the copy from running past an unterminated record.
  g_data->rows.emplace_back(static_cast<const char*>(rec), g_data->reclens.back());
  return 0;
}
omb::ZvStatus fd_release(void* w) {
  EXPECT_EQ(w, &g_data->writer);
  return ++g_data->released, 0;
}
void* fd_open(void* s, const void* d) {
  // Goes back to the base type first and then down to the derived one; a direct cast from void*
  // would be wrong if the base did not sit at the start of the object.
  auto* f = static_cast<FakeData*>(static_cast<omb::OmbDataService*>(s));
  const auto* words = static_cast<const uint64_t*>(d);
  // The descriptor is read as six 8-byte words; the first is the record length and the others must
  // be zero.
  for (int k = 1; k < 6; ++k) EXPECT_EQ(words[k], 0u);
  f->reclens.push_back(words[0]);
  f->writer.release = reinterpret_cast<void*>(&fd_release);
  f->writer.addrow = reinterpret_cast<void*>(&fd_row);
  return &f->writer;
}
// Receives the address of the model's field, not the service, so that closing can also clear the
// field.
omb::ZvStatus fd_close(void** field) {
  ++g_data->closed;
  *field = nullptr;
  return 0;
}
// Position matters here as in the tables above: close is the second entry and open the third.
const omb::OmbDataSvcOps kDataOps{nullptr, &fd_close, &fd_open, nullptr};

TEST(DataServiceTest, WritersTakeWholeRecordsAndAbsentServiceDropsThem) {
  OutModel m;
  FakeData data;
  data.ops = &kDataOps;
  g_data = &data;
  m.model.datasvc = static_cast<omb::OmbDataService*>(&data);
  void* w = omb::outwriteropen(&m.model, 6);
  ASSERT_EQ(w, &data.writer);
  char record[6];
  for (const char* r : {"abcdef", "ghijkl"}) {
    // One buffer serves both records, so the rows seen afterwards are right only because each was
    // copied when it was added.
    std::memcpy(record, r, 6);
    omb::outwriterrow(w, record);
  }
  omb::outwriterrelease(w);
  omb::outdatasvcclose(&m.model);
  EXPECT_EQ(data.reclens, std::vector<uint64_t>{6});
  EXPECT_EQ(data.rows, (std::vector<std::string>{"abcdef", "ghijkl"}));
  EXPECT_EQ(data.released, 1);
  EXPECT_EQ(data.closed, 1);
  // The null comes from fd_close, which clears the field it was given.
  EXPECT_EQ(m.model.datasvc, nullptr);

  // No service: no writer, rows and release dropped without a report.
  EXPECT_EQ(omb::outwriteropen(&m.model, 6), nullptr);
  omb::outwriterrow(nullptr, record);
  omb::outwriterrelease(nullptr);
  omb::outdatasvcclose(&m.model);
  EXPECT_EQ(data.rows.size(), 2u);
  EXPECT_EQ(data.closed, 1);

  // A service without an operation table is skipped the same way.
  omb::OmbDataService bare{};
  m.model.datasvc = &bare;
  EXPECT_EQ(omb::outwriteropen(&m.model, 6), nullptr);
  omb::outdatasvcclose(&m.model);
  // Without operations there is nothing to call, so the field keeps its pointer, unlike after a
  // real close.
  EXPECT_EQ(m.model.datasvc, &bare);
  EXPECT_EQ(m.errorflag, 0);
}

// The front end's own service: a writer opened through the library takes rows
// through its add-row word, is released through its release word, and close
// through the library clears the model's field.
TEST(DataServiceTest, FrontEndServiceOpensWritersAndCloses) {
  OutModel m;
  ombhost::DataService service;
  m.model.datasvc = service.object();
  void* w = omb::outwriteropen(&m.model, 16);
  ASSERT_NE(w, nullptr);
  // Fetched before the release so the same function can be called again afterwards.
  const omb::OmbWriterAddRowFn add = static_cast<omb::OmbWriter*>(w)->addrow;
  ASSERT_NE(add, nullptr);
  // The bytes not listed are zero, which fills the record to the 16 bytes given at the open.
  const uint8_t record[16] = {1, 2, 3};
  // Called directly because the returned status matters here; the row below takes the library's
  // path to the same writer.
  EXPECT_EQ(add(w, record), omb::kZvOk);
  omb::outwriterrow(w, record);
  omb::outwriterrelease(w);
  // A released writer refuses further rows.
  EXPECT_NE(add(w, record), omb::kZvOk);
  // The service is destroyed before the model, so the model has to let go of it first.
  omb::outdatasvcclose(&m.model);
  EXPECT_EQ(m.model.datasvc, nullptr);
  EXPECT_EQ(m.errorflag, 0);
}

}  // namespace
