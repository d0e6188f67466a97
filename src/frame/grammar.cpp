// The grammar record of the modelling language: the keyword list with its
// position, token and class tables, and the parse tables that the compiler
// reads.  All tables are constant data built at compile time; filling the
// record only copies the header and sets the table pointers.
#include <array>
#include <cstring>
#include <string_view>

#include "frame/model.h"

namespace omb {
namespace {

// The vocabulary in list order; word i is token i + 1.  The first nineteen
// are the token words of the lexical classes and reserved tokens; the
// operators and keywords follow in ascending byte order; "$$$" ends the list.
constexpr std::string_view kKeywords[kGrammarKeywords] = {
    "ENDJB", "NAMEX", "QS", "INT", "NBR", "COMPOUND", "FMT", "DATE",
    "TIME", "DATETIME", "MISSING", "VLITERAL", "CATNAME", "QORDS", "RESERVED1", "RESERVED2",
    "RESERVED3", "RESERVED4", "RESERVED5", "!", "!!", "$", "$NEVER$$$", "$notdoneyet$",
    "%$", "%%L", "%%TA", "%%Y", "&", "(", ")", "*",
    "**", "+", "+=", ",", "-", ".", "/", "//$",
    "2SLS$", "3SLS$", ":", "<", "<=", "<>", "=", ">",
    "><", ">=", "@", "@@", "ABORT", "ABS", "ABSLTE$", "ABS_LAG",
    "ACF", "ACTIVESET", "ACTSET$", "ACTSURFACE", "ACTUAL", "ADJSMMV", "ADJUST$", "ALGORITHM",
    "ALL", "ALLDETAILS$", "ALPHA", "ALT", "ANALYTIC", "ANALYZEDEP", "AND", "ARRAY",
    "ASSUME$", "ASYM", "ASYMMETRY$", "ATTRIB", "BART", "BARTLETT$", "BERN$", "BERNOULLI",
    "BETA", "BIN$", "BINOMIAL", "BLKSIZE=", "BLOCK", "BOTH", "BOUND$", "BOUNDS",
    "BREUSCH", "BY", "BYPRIORITY", "CALL", "CAUCHY", "CDF", "CHAR", "CHARACTER",
    "CHI$", "CHISQUARED", "CHOW", "CLAYTON", "CLPARMS$", "CMT", "COL=", "COLLIN",
    "COLUMN=", "CON$", "CONT$", "CONTINUE", "CONTINUOUS", "CONTROL", "CONVERGE", "COOKSD",
    "COPULA", "COR$", "CORB$", "CORR", "CORRB", "CORRS", "CORS$", "COV",
    "COVB", "COVBEST$", "COVBESTIMATOR", "COVOUT$", "COVS", "CPU", "CPUCOUNT", "CRITERION$",
    "CROSS", "CROSSSECTION", "DATA", "DATASET", "DEBUG$", "DEBUGD$", "DEBUGP$", "DECLARE",
    "DEFAULT", "DELETE", "DELETEFUNC", "DELETESUBR", "DELFUNC$", "DELSUBR$", "DEPEND$", "DEPENDENCY",
    "DEPENDENT", "DERFLOW$", "DEROPT$", "DESCENDING", "DETAILS", "DF", "DFNO$", "DICTIONARY",
    "DISCRETE", "DNARY", "DO", "DOBOTH$", "DOUBLE", "DROP", "DROPOVER", "DUPLICATE",
    "DW", "DWPROB", "DYNAM$", "DYNAMIC", "EBESOPT$", "ELSE", "EMPIRICAL", "END",
    "ENDFUNC", "ENDO$", "ENDOG$", "ENDOGENOUS", "ENDSUB", "EPSILON", "EQ", "EQGROUP",
    "EQUATION$", "EQUATIONS$", "ERRMAX$", "ERRORMAX$", "ERRORMODEL", "EST$", "ESTDATA", "ESTIMATE",
    "EXACT$", "EXCL$", "EXCLUDE", "EXO$", "EXOG$", "EXOGENOUS", "EXP$", "EXPONENTIAL",
    "EXTERNC", "F", "FASTSOLVE", "FASTSOLVER$", "FAURE", "FDA", "FDGRAD$", "FEASTOL",
    "FILE", "FILENAME=", "FILEVAR=", "FIML$", "FIT", "FITPLOT", "FITPLOTS$", "FLOAT",
    "FLOW", "FLOWOVER", "FORCE$", "FORECAST", "FORMAT", "FRANK", "FREQ$", "FSRSQ",
    "FULL", "FUNC$", "FUNCTION", "G2", "G4", "GAMMA", "GAUSS", "GAUSSIAN",
    "GE", "GENERAL", "GENGMMV", "GEOMETRIC", "GF$", "GINV", "GLS", "GMM",
    "GO", "GODFREY", "GOF", "GOTO", "GRADOUT$", "GRAPH", "GRIDPRIORITY", "GROUP",
    "GT", "GUMBEL", "HASH", "HASHEXP", "HAUSMAN", "HCCME", "HEADER=", "HES$",
    "HESSIAN", "HESSTYPE", "HITER", "HYPERGEOMETRIC", "I", "IACF", "ID", "IDENTITY",
    "IF", "IGAUSS", "IN", "INDEP$", "INDEPENDENT", "INIT", "INITIAL", "INPUT",
    "INST$", "INSTRSQ$", "INSTRUMENT$", "INSTRUMENTS", "INSTS$", "INT$", "INTERCEPTONLY$", "INTERIORPOINT",
    "INTERIORPT$", "INTGPRINT", "INTO", "INTONLY", "INTPRINT$", "IT2SLS", "IT3SLS", "ITALL",
    "ITDETAIL$", "ITDETAILED$", "ITDETAILS", "ITER$", "ITGMM", "ITMAX$", "ITOLS", "ITPRINT",
    "ITSUR", "JACOBI", "KEEP", "KERN$", "KERNEL", "KIND", "LABEL", "LAG",
    "LAGLENGTH", "LAGRANGE", "LAPLACE", "LE", "LEAVE", "LENGTH", "LIKE$", "LIMIT$",
    "LINALGLIB", "LINE=", "LINEAR", "LINEBESHESS$", "LINESIZE=", "LINESLEFT=", "LINK", "LIST",
    "LISTBLOCKS", "LISTFUNC", "LISTSUBR", "LL=", "LM", "LOG", "LOGISTIC", "LOGLOG",
    "LOGNORMAL", "LONG", "LR", "LRECL=", "LS=", "LST$", "LT", "LTEBOUND",
    "LUSOLVER$", "M", "MARQUARDT", "MAX", "MAXERR$", "MAXERROR$", "MAXERRORS", "MAXIT$",
    "MAXITER", "MAXSUBIT$", "MAXSUBITER", "MAXTIME", "METHOD", "MIN", "MINNORM$", "MINTIME$",
    "MINTIMESTEP", "MISSING", "MOD", "MODEL", "MODELOUT$", "MODFILE", "MOMENT", "MOMENTS$",
    "MOORE", "MS", "MSBNDRANGE", "MSDISTTOL", "MSMAXSTARTS", "MSMAXTIME", "MSPRIORITY", "MSSEED",
    "MULTISTART", "N", "N2SLS", "N3SLS", "N=", "NAHEAD", "NCROSS", "NDEC",
    "NDRAW", "NDRAWS$", "NE", "NEGBIN$", "NEGBINOMIAL", "NESTIT$", "NEWTON", "NITER$",
    "NO", "NO2SLS$", "NO3SLS$", "NOBLOCK$", "NOCOLLIN$", "NOCOR$", "NOCORB$", "NOCORR$",
    "NOCORRB$", "NOCORRS$", "NOCORS$", "NOCOV$", "NOCOVB$", "NOCOVOUT$", "NOCOVS$", "NODEBUG$",
    "NODEBUGD$", "NODEBUGP$", "NODEPENDENTS", "NODEPS", "NODERFLOW$", "NODEROPT$", "NODETAILS$", "NODW$",
    "NODWPROB", "NODYNAMIC$", "NOFIML$", "NOFLOW$", "NOFORECAST$", "NOFSRSQ$", "NOGENGMMV", "NOGMM$",
    "NOGRADOUT$", "NOGRAPH$", "NOHAUSMAN", "NOI$", "NOINSTRSQ$", "NOINT", "NOINTERCEPT$", "NOINTGPRINT",
    "NOINTPRINT$", "NOIT2SLS$", "NOIT3SLS$", "NOITALL$", "NOITDETAIL$", "NOITDETAILED$", "NOITDETAILS$", "NOITGMM$",
    "NOITOLS$", "NOITPRINT$", "NOITSUR$", "NOJACOBI$", "NOLIST$", "NOLISTBLOCKS", "NON2SLS$", "NON3SLS$",
    "NONE", "NONESTIT$", "NONEWTON$", "NONORMAL", "NONSYMMETRIC", "NOOLS$", "NOONEPASS$", "NOOUTACT$",
    "NOOUTACTUAL$", "NOOUTACTUALS$", "NOOUTALL$", "NOOUTCOV$", "NOOUTERR$", "NOOUTERROR$", "NOOUTERRORS$", "NOOUTGRAD$",
    "NOOUTLAG$", "NOOUTLAGGED$", "NOOUTLAGS$", "NOOUTOBJ$", "NOOUTOBJVAL$", "NOOUTOBJVALS", "NOOUTPRED$", "NOOUTPREDICT$",
    "NOOUTPREDICTED$", "NOOUTRES$", "NOOUTRESID$", "NOOUTRESIDS$", "NOOUTUNWGTRESID$", "NOOUTUNWTDRES$", "NOOUTVIOL$", "NOOUTVIOLATIONS",
    "NOOUTVIOLS$", "NOPAD", "NOPRINT", "NOPRINTALL$", "NOPSD$", "NORMAL", "NORMALMIX", "NOSCALE",
    "NOSCALENOTRUNC", "NOSEIDEL$", "NOSIMULATE$", "NOSINGLE$", "NOSOLVEPRINT$", "NOSPRINT$", "NOSTARTIT$", "NOSTARTITER",
    "NOSTAT$", "NOSTATIC$", "NOSTATS$", "NOSUR$", "NOSYM", "NOSYMBOLS", "NOT", "NOTHEIL$",
    "NOTHEILS$", "NOTHREADCONFIG", "NOTHREADING$", "NOTHREADS", "NOTIMING$", "NOTIMINGS", "NOTIN", "NOTITLE",
    "NOTITLES", "NOTRACE$", "NOTRUNCATE", "NOTSORTED", "NOTUSEDEITHER$", "NOXPX$", "NOXREF$", "NPREOBS",
    "NQUAD$", "NSIM$", "NTHREADS$", "NUMERIC", "NUMPIVOT", "NUMQUADPTS$", "NVDRAW", "NVDRAWS$",
    "NVSIM$", "OBJECT", "OBJLIMIT", "OF", "OFF$", "OLD", "OLS", "ON$",
    "ONEPASS$", "ONLY", "OPTIMIZE", "OPTIMIZER", "OPTTOL", "OR", "ORDERED", "OTHERWISE",
    "OUT", "OUTACT$", "OUTACTUAL", "OUTACTUALS$", "OUTALL", "OUTARG$", "OUTARGS", "OUTCOV",
    "OUTDER", "OUTERR$", "OUTERROR$", "OUTERRORS", "OUTEST", "OUTGRAD$", "OUTLAG$", "OUTLAGGED$",
    "OUTLAGS", "OUTLINE", "OUTM$", "OUTMOD$", "OUTMODEL", "OUTOBJ$", "OUTOBJVAL$", "OUTOBJVALS",
    "OUTPARMS", "OUTPRED$", "OUTPREDICT", "OUTPREDICTED$", "OUTPUT", "OUTRES$", "OUTRESID", "OUTRESIDS$",
    "OUTS", "OUTSN", "OUTSUSED", "OUTUNWGTRESID", "OUTUNWTDRES$", "OUTV", "OUTVAR$", "OUTVARS",
    "OUTVIOL$", "OUTVIOLATIONS", "OUTVIOLS$", "PACF", "PACKAGE", "PAD", "PAGAN", "PAGESIZE",
    "PAGESIZE=", "PAIRWISE", "PARAMETER$", "PARAMETERS$", "PARETO", "PARM$", "PARMS", "PARMSDATA",
    "PARTPRIORITY", "PARZEN", "PCHOW", "PERCENT", "PERFORMANCE", "PERFSTATUS$", "PGM", "PKG",
    "PLOT$", "PLOT3D$", "PLOTS", "POINTER$", "POISSON", "PREDSURF$", "PREDSURFACE", "PRICE",
    "PRICING", "PRINT", "PRINTALL", "PRL", "PRODUCT", "PROJECT", "PS", "PS=",
    "PSD$", "PSEUDO", "PURGE", "PUT", "QQ", "QS", "QUADHESS", "QUADR$",
    "QUASI", "QUEM$", "RANDOM", "RANGE", "RAO", "REAL", "RECFM=", "REPPRIORITY",
    "RES", "RESCON$", "RESET", "RESHIST$", "RESID$", "RESIDCONTOUR", "RESIDDATA", "RESIDHISTOGRAM",
    "RESIDOVERLAY", "RESIDSTACK", "RESIDSURFACE", "RESIDUAL", "RESIDUALHISTOGRAM", "RESIDUALPLOTS", "RESOVER$", "RESPLOTS",
    "RESSTACK$", "RESSURF", "RESTRICT", "RETAIN", "RETURN", "SANDWICH$", "SATISFY", "SDATA",
    "SEED", "SEIDEL", "SELECT", "SHORT", "SIGMOID", "SIMULATE", "SINGLE", "SINGULAR",
    "SOBOL", "SOLVE", "SOLVEPRINT", "SPRINT$", "STANDARDRESIDUAL", "START", "STARTIT$", "STARTITER",
    "STAT$", "STATIC", "STATS", "STOP", "STOPOVER", "STORE", "STOREINST$", "STRUCT",
    "STRUCTPIVOT", "STUDENTRESIDUAL", "SUB$", "SUBIT$", "SUBITER$", "SUBITMAX$", "SUBMIT", "SUBROUTINE",
    "SUBSTR", "SUR", "SURFACE", "SYMMETRIC", "T", "TAILS", "TASK", "TDISTRIBUTION$",
    "TEST", "THEIL", "THEILS$", "THEN", "THREADCONFIG", "THREADS", "TIME", "TIMETYPE",
    "TIMINGS", "TMODEL", "TO", "TRACE", "TRANS", "TWISTER", "TYPE", "TYPE=",
    "U$", "UNIFORM", "UNPACK$", "UNPACKPANEL", "UNTIL", "VAR", "VARARG", "VARARGS",
    "VARCHAR", "VARDEF", "VARGROUP", "VARIABLE$", "VARIABLES$", "VARS$", "VDATA", "VEXO",
    "WALD", "WDF", "WEIBULL", "WEIGHT", "WGT", "WHEN", "WHILE", "WHITE",
    "WHITENOISE", "WISHART", "WN$", "WOPX", "XPX", "XREF", "YES", "ZEROEBES$",
    "[", "]", "^", "^<", "^=", "^>", "_ALL_", "_CHARACTER_",
    "_CHAR_", "_EXOGENOUS_$", "_EXOG_", "_EXO_$", "_NUMERIC_", "_PAGE_", "_PDV_", "_TEMPORARY_$",
    "__PGSEGMENT__", "__PROCINSERT__", "{", "|", "||", "}", "~", "~<",
    "~=", "~>", "$$$",
};

// The words at positions 1 to 10 get a class of their own because spelling alone does not identify
// a word. QS, TIME and MISSING each occur twice in the list, once here as a token word and once
// further down as a keyword, and the class tells the two entries apart.
constexpr int kClassToken = 50;     // words of the lexical classes NAMEX..MISSING
// Given to one entry only, the last, so a walk over the class table can stop there without knowing
// the word count.
constexpr int kClassEnd = 127;      // the closing "$$$"
constexpr int kClassKeyword = 10;   // every other word
// Both bounds are inclusive positions in kKeywords, counted from zero. They are not token numbers,
// which are one higher. ENDJB at position 0 lies outside the range, and so do VLITERAL at 11 and
// the words after it. Nothing checks these two constants against the list, so inserting a token
// word before MISSING means moving them by hand.
constexpr int kFirstClassWord = 1;  // NAMEX
constexpr int kLastClassWord = 10;  // MISSING (the token word)
// The extra entries are never written by the loops below. They are zero because every table starts
// from an empty initialiser, and the counts stored in the record do not include them.
constexpr int kTrailingZeros = 4;   // each table is followed by zero entries

// ---- keyword list: per word its length, then its characters as 16-bit units
constexpr auto kWordList = [] {
  // A list up to four units too long would still fit here by using up the trailing zeros, and a
  // shorter one would leave a gap, both without a compile error. The exact total is therefore
  // checked separately in wordsareconsistent.
  std::array<uint16_t, kGrammarWordUnits + kTrailingZeros> units{};
  int at = 0;
  for (const std::string_view w : kKeywords) {
    // The length goes first, so a reader that has a word's position needs no terminator. ENDJB
    // fills units 0 to 5 (the 5, then five letters), NAMEX starts at unit 6, QS at 12 and INT at
    // 15.
    units[at++] = static_cast<uint16_t>(w.size());
    // The step through unsigned char matters where plain char is signed: a byte above 127 would
    // otherwise be sign-extended and come out as a unit above 0xFF00.
    for (const char ch : w) units[at++] = static_cast<uint16_t>(static_cast<unsigned char>(ch));
  }
  return units;
}();

// Position of each word's length unit within kWordList, so word i can be reached without walking
// the words before it. This loop repeats the packing arithmetic of kWordList, and the two must be
// changed together.
constexpr auto kWordPos = [] {
  std::array<int16_t, kGrammarKeywords + kTrailingZeros> pos{};
  int at = 0;
  for (int i = 0; i < kGrammarKeywords; ++i) {
    // The cast would wrap silently, so the last word must start at or below unit 32767.
    pos[i] = static_cast<int16_t>(at);
    // One unit for the length plus one for each character: from word 1 at 6, NAMEX adds 1 + 5 and
    // puts word 2 at 12.
    at += 1 + static_cast<int>(kKeywords[i].size());
  }
  return pos;
}();

// Numbering starts at 1, which leaves 0 free: a zero read from the trailing entries can never be
// confused with a real token. Because the number follows from the position, inserting or moving a
// word renumbers all the words behind it, and any table or code that holds token numbers must
// follow.
constexpr auto kWordToken = [] {
  std::array<int16_t, kGrammarKeywords + kTrailingZeros> tok{};
  for (int i = 0; i < kGrammarKeywords; ++i) tok[i] = static_cast<int16_t>(i + 1);
  return tok;
}();

constexpr auto kWordClass = [] {
  std::array<uint8_t, kGrammarKeywords + kTrailingZeros> cls{};
  for (int i = 0; i < kGrammarKeywords; ++i) {
    // MISSING at position 10 is the last to get 50. VLITERAL at 11 gets 10, and so does the second
    // MISSING among the keywords.
    cls[i] = (i >= kFirstClassWord && i <= kLastClassWord) ? kClassToken : kClassKeyword;
  }
  // This has to follow the loop, which has just given the final entry the ordinary keyword class.
  cls[kGrammarKeywords - 1] = kClassEnd;
  return cls;
}();

// Checks at compile time what the tables above take for granted: the unit total, the sort order
// and the end word. It says nothing about the class bounds or the contents of the parse tables.
constexpr bool wordsareconsistent() {
  int units = 0;
  for (const std::string_view w : kKeywords) units += 1 + static_cast<int>(w.size());
  // Any edit to the list that changes its total length has to be matched in kGrammarWordUnits.
  // Replacing a word by another of equal length passes this test and relies on the order test
  // below.
  if (units != kGrammarWordUnits) return false;
  // Words after the token words are strictly ascending, so a bisection finds them.
  for (int i = kGrammarTokenWords + 1; i < kGrammarKeywords - 1; ++i) {
    // The comparison is by byte value and strict, so a repeated keyword fails as well as a
    // misplaced one. A prefix sorts before the longer word (COV before COVB), a dollar sign before
    // letters (INT$ before INTERCEPTONLY$), and digits before the equals sign (N3SLS before N=).
    // The token words are left out since they are not sorted, and the end word is left out because
    // it would belong near the top.
    if (!(kKeywords[i - 1] < kKeywords[i])) return false;
  }
  // This also catches a list with too few words: the array would then be filled up with empty
  // strings and the last entry would not be the end word.
  return kKeywords[kGrammarKeywords - 1] == "$$$";
}
// A violation stops the build, so no check is needed when the record is filled at run time.
static_assert(wordsareconsistent());

// ---- parse tables.  Their content belongs to the compiler's parser, which
// reads them through this record; they keep the record's entry counts.
constexpr std::array<int16_t, kGrammarSeqs + kTrailingZeros> kSeqs{};
constexpr std::array<int16_t, kGrammarSequences + kTrailingZeros> kSeqStart{};
// Has the same entry count as kSeqStart, so an index that is in range for one is in range for the
// other.
constexpr std::array<int16_t, kGrammarSequences + kTrailingZeros> kSeqValue{};
constexpr std::array<int16_t, kGrammarPacked + kTrailingZeros> kPacked{};
constexpr std::array<int16_t, kGrammarValues + kTrailingZeros> kValueMap{};
constexpr std::array<int16_t, kGrammarRunHeads + kTrailingZeros> kRunLen{};
// Built by a loop because an empty initialiser can only give zeros, and 0 would read as a real
// starting position.
constexpr auto kRunStart = [] {
  std::array<int16_t, kGrammarRunHeads + kTrailingZeros> starts{};
  // Stops at the real run heads. The four trailing entries stay 0, not -1, so a reader must not go
  // past kGrammarRunHeads in search of a marker.
  for (int i = 0; i < kGrammarRunHeads; ++i) starts[i] = -1;  // no run
  return starts;
}();
constexpr std::array<int16_t, kGrammarRuns + kTrailingZeros> kRuns{};
constexpr std::array<uint8_t, kGrammarSymbols + kTrailingZeros> kSymClass{};
// Sized by kGrammarValues like kValueMap, so the two can be read with one index.
constexpr std::array<int16_t, kGrammarValues + kTrailingZeros> kValueAux{};
constexpr std::array<int16_t, kGrammarReduce + kTrailingZeros> kReduce{};

}  // namespace

// Fills a record that the caller owns and returns the same pointer, so the call can be used inside
// an expression. The pointer must not be null, since it is written to at once. Calling it again on
// a record simply restores the same contents.
OmbGrammar* ombgrammar(OmbGrammar* grammar) {
  // Clears the whole record first, so that a field not assigned below reads as zero or null
  // whatever the memory held before. It has to stay ahead of the assignments, which it would
  // otherwise wipe out.
  std::memset(grammar, 0, sizeof(OmbGrammar));
  grammar->version = 2;
  // Tokens run from 1 to kGrammarKeywords, so this is the first number past the last token, and
  // also the size of an array indexed directly by token.
  grammar->nkeywords1 = kGrammarKeywords + 1;
  grammar->nkeywords = kGrammarKeywords;
  grammar->npacked = kGrammarPacked;
  grammar->h128 = 127;
  grammar->h130 = 63;
  grammar->nreduce = kGrammarReduce;
  grammar->ntokenwords = kGrammarTokenWords;

  // The record borrows these tables and owns none of them. They have static storage, so the
  // pointers stay valid for the whole run, must not be freed, and are shared by every record
  // filled here. A plain copy of the record is as good as the original.
  grammar->seqs = kSeqs.data();
  grammar->seqstart = kSeqStart.data();
  grammar->seqvalue = kSeqValue.data();
  grammar->packed = kPacked.data();
  grammar->valuemap = kValueMap.data();
  grammar->runlen = kRunLen.data();
  grammar->runstart = kRunStart.data();
  grammar->runs = kRuns.data();
  // The four word tables belong together: wordpos, wordtoken and wordclass are indexed by word,
  // while words is indexed by the unit position taken from wordpos. For word 2, wordpos gives 12,
  // and words holds the length 2 there, followed by Q and S.
  grammar->words = kWordList.data();
  grammar->wordpos = kWordPos.data();
  grammar->wordtoken = kWordToken.data();
  grammar->wordclass = kWordClass.data();
  grammar->symclass = kSymClass.data();
  grammar->valueaux = kValueAux.data();
  grammar->reduce = kReduce.data();
  return grammar;
}

}  // namespace omb
