// A host, a model context and an instance just large enough for the
// linear-equation solver objects: run options with the linear-solver choice
// and the trace byte, the error word, a message object that records, the
// character services for formatting, and an input/output service that keeps
// the files it is asked to write in memory.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "hostrt.h"
#include "sparse/solver/spsinternal.h"
#include "sparse_matrices.h"

namespace omb::test {

// The in-memory file service: its method 10 opens; word k of each file
// object is its method k.
struct MemoryFiles {
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::map<std::string, std::string>& files() {
    static std::map<std::string, std::string> f;
    return f;
  }
  static std::vector<std::string>& attributes() {  // "16:3 32:1 120:1" per open
    static std::vector<std::string> a;
    return a;
  }
  struct File {
    void* words[24] = {};
    std::string name;
  };
  static void* open(ZvFileService*, const char16_t* name, int64_t len, const void* attrs, uint64_t, uint64_t,
                    const char16_t* fileref, uint32_t* status, uint64_t) {
    auto* file = new File;
    for (int64_t k = 0; k < len; ++k) file->name.push_back(static_cast<char>(name[k]));
    file->words[2] = reinterpret_cast<void*>(&close);
    file->words[17] = reinterpret_cast<void*>(&write);
    std::u16string ref(fileref);
    std::string attributes;
    for (int at : {16, 32, 120}) {
      uint32_t word = 0;
      std::memcpy(&word, static_cast<const char*>(attrs) + at, 4);
      attributes += std::to_string(at) + ":" + std::to_string(word) + " ";
    }
    std::lock_guard<std::mutex> lock(mutex());
    files()[file->name].clear();
    MemoryFiles::attributes().push_back(attributes + (ref == u"UTILITY" ? "UTILITY" : "?"));
    *status = 0;
    return file;
  }
  static uint32_t write(SpsFileObject* object, const void* bytes, int64_t len, uint64_t, uint64_t,
                        SpsFileWriteControl*) {
    auto* file = reinterpret_cast<File*>(object);
    std::lock_guard<std::mutex> lock(mutex());
    files()[file->name].append(static_cast<const char*>(bytes), static_cast<size_t>(len));
    return 0;
  }
  static uint32_t close(SpsFileObject* object) {
    delete reinterpret_cast<File*>(object);
    return 0;
  }
  ZvFileService service{};
  MemoryFiles() {
    service.open = &open;
    std::lock_guard<std::mutex> lock(mutex());
    files().clear();
    attributes().clear();
  }
};

// A pattern and its arrays.
struct PatternFor {
  std::vector<uint32_t> rows, cols;
  SpsPatternLayout layout{};
  explicit PatternFor(const Triplets& a) : rows(a.rows.begin(), a.rows.end()), cols(a.cols.begin(), a.cols.end()) {
    layout.entries.count = static_cast<uint32_t>(a.nnz());
    layout.rowindex = rows.data();
    layout.colindex = cols.data();
  }
  const SimPattern* get() const { return spsaspattern(&layout); }
};

class SolverFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = ombhost::hosttable();
    previoushost_ = ombhost();
    ombsethost(host_);
    ombhost::hostrecordmessages(true);
    static const uint64_t kEmpty[3] = {0, 0, 0};
    pool_ = zvnewpool(host_, kEmpty, nullptr, nullptr);
    ASSERT_NE(nullptr, pool_);
    std::memset(runopts_, 0, sizeof runopts_);
    std::memset(&model_, 0, sizeof model_);
    std::memset(&instance_, 0, sizeof instance_);
    runopts_[0].errorflag = &errorword_;
    model_.runopts = runopts_;
    model_.instance = &instance_;
    model_.pool = pool_;
    model_.msgs = host_->defaultmessages;
    instance_.zvjirt = &files_.service;
    ZvCharServices* chars = host_->charservices;
    ASSERT_NE(nullptr, chars);
    instance_.locale = zvnewlocale(chars, u"en_US", 5);
    ASSERT_EQ(kZvOk, zvnewtranscoder(chars, u"ZVChar", 6, u"XUR", 3, &instance_.transcoder));
    setchoice(kSpsChoiceLu);
  }
  void TearDown() override {
    // The objects' private pools are the host's: release them as a run's
    // finish would.
    for (SpsLinSolver* solver : created_) solver->release(solver);
    if (instance_.transcoder != nullptr) zvrelease(instance_.transcoder);
    if (instance_.locale != nullptr) zvrelease(instance_.locale);
    if (pool_ != nullptr) zvrelease(pool_);
    ombhost::hostfailallocations(0, 0);
    ombhost::hostfailpoolcreation(0, 0);
    ombhost::hostrecordmessages(false);
    ombsethost(previoushost_);
  }

  void setchoice(int32_t choice) {
    std::memcpy(reinterpret_cast<uint8_t*>(runopts_) + kSpsRunChoiceWord, &choice, sizeof choice);
  }
  void settrace(bool on) { reinterpret_cast<uint8_t*>(runopts_)[kSpsRunTraceByte] = on ? 1 : 0; }

  // A new object for a, analysed, its values written; orientation as given.
  SpsLinSolver* created(int32_t n) {
    SpsLinSolver* solver = spslinsolnew(&model_, pool_, n);
    if (solver != nullptr) created_.push_back(solver);
    return solver;
  }

  SpsLinSolver* analysed(const Triplets& a, const PatternFor& pattern, uint32_t orientation = 0) {
    SpsLinSolver* solver = created(a.n);
    EXPECT_NE(nullptr, solver);
    if (solver == nullptr) return nullptr;
    solver->orientation = orientation;
    EXPECT_EQ(0, solver->analyse(solver, pattern.get()));
    if (solver->values == nullptr) return solver;
    for (int32_t k = 0; k < a.nnz(); ++k) solver->values[k] = a.values[k];
    return solver;
  }

  ZvHost* host_ = nullptr;
  ZvHost* previoushost_ = nullptr;
  ZvPool* pool_ = nullptr;
  int64_t errorword_ = 0;
  OmbRunOptions runopts_[1];
  OmbModel model_;
  OmbInstance instance_;
  MemoryFiles files_;
  std::vector<SpsLinSolver*> created_;
};

}  // namespace omb::test
