// The three option records that the host fills and the model copies whole:
// run options (800 bytes), method options (656) and solve options (200).
// Shared with the front end by byte offset.  Fields that the library uses by
// role but that have no fixed place were put in ranges no other field uses;
// the front end fills them at these offsets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zvprogram.h"

namespace omb {

struct OmbRegEntry;

// One of the five name lists handed to the compiled program.
struct OmbNameList {
  uint32_t count;
  char** names;
};
static_assert(sizeof(OmbNameList) == 16);

// Run options.
struct OmbRunOptions {
  void* modelvars; // first symbol list: listed model variables (also the lag list)
  void* modelsyms; // further model-symbol list
  void* exoglist; // exogenous list (filled by the estimation set-up when empty)
  uint8_t pad24[16];
  void* eqcaplist; // equation-capacity list
  uint8_t pad48[8];
  void* likerecin; // likelihood record as handed in
  void* likerec; // likelihood record in use
  void* parmlist; // run parameter list {i32 n; ZvSymbol** v}
  void* misschecklist; // kind-30 missing-check list
  void* symlist4; // symbol list 4 (listings)
  void* instcache; // default-instrument cache
  void* eqinstchain; // per-equation instrument chain {next, equation variable, list}
  void* symlist5; // symbol list 5 (listings)
  void* symlist6; // symbol list 6 (listings)
  uint32_t* runmode; // mode word: 1 estimation, 2 solving
  OmbNameList* namelists; // five name lists
  uint8_t pad144[8];
  int64_t* errorflag; // the run's error flag: 0 none, 1 reported
  uint8_t pad160[4];
  int32_t stopword;
  int32_t exectotal; // execution total
  int32_t listingword;
  int32_t programlag; // largest program lag
  int32_t leadin; // number of lead-in observations
  int32_t progrecswitch; // positive: program record fed per task
  int32_t leadinexec; // execute the program during lead-in
  int32_t queryg; // non-zero: draw-state arrays
  uint8_t pad196[28];
  void* heterolist; // HETERO requests
  uint8_t pad232[8];
  void* outobjects; // further output data objects {next @0, object @40}
  uint8_t pad248[8];
  void* testhead; // TEST statement chain
  void* testtail;
  void* restricthead; // RESTRICT chain; first node holds the merged restriction record
  void* fourthlist; // symbol-list statements
  void* boundshead; // BOUNDS chain
  void* estimatehead; // ESTIMATE chain
  void* estimatetail;
  void* errormodelstmts;
  void* errormodellist;
  void* errorspecs; // error-distribution specifications
  int32_t errorspeccount;
  uint8_t pad340[4];
  void* eqgroups; // EQGROUP name groups
  void* vargroups; // VARGROUP name groups
  void* depplots; // dependency-plot requests
  int32_t depplotcount;
  uint8_t pad372[4];
  void* warnword; // non-null: structure warning
  void* timesym; // TIME symbol
  void* preferredvars;
  char estdatatype[8]; // requested _TYPE_ of ESTDATA=, blank padded
  uint8_t pad408[129];
  uint8_t outofmemory; // out-of-memory mark
  uint8_t pad538[2];
  uint32_t textselect; // message variant word
  uint8_t pereqmissing; // per-equation missing values and counts
  uint8_t noprint;
  uint8_t printall; // also the solver creator word and solving listing
  uint8_t pad547[5];
  double singulartol; // SINGULAR=
  int32_t reportlimit; // <1: 50
  uint8_t pad564[12];
  uint8_t noprogstep; // 0: run start asks the program for its program step
  uint8_t listflags[5]; // listing, no summary, details, thread details, performance
  uint8_t pad582[3];
  uint8_t outactual;
  uint8_t outresid;
  uint8_t outpred;
  uint8_t outerrors;
  uint8_t leadinrows; // lead-in rows go to OUT=
  uint8_t outunwgtres;
  uint8_t outviol;
  uint8_t outobjval;
  uint8_t outlags;
  uint8_t outcov;
  uint8_t quietfailures;
  int32_t workers; // worker count P
  uint8_t singlethread; // every parallel phase runs inline
  uint8_t pad601[7];
  double share0override; // layout overrides: v >= 1 sets the share to v - 1
  double solveshare1override;
  double estshare1override;
  double estshare2override;
  uint8_t pad640[10];
  uint8_t trace; // progress lines at level 0
  uint8_t pad651[2];
  uint8_t odesteprep; // ODE per-step reporting
  uint8_t intprint; // integration print
  uint8_t pad655[1];
  int32_t linsolver; // 1 threshold LU, else sparse direct
  int32_t reanalysis; // re-analysis period of the direct solver
  uint8_t norowscale;
  uint8_t pad665[1];
  uint8_t odeworkopt;
  uint8_t pad667[5];
  double odeminstep; // ODE setting 3 (0: 1e-14)
  double odeweightfloor; // ODE setting 2 (0: 1.0)
  double odetol; // ODE setting 1 (0: 1e-9)
  double odemaglimit; // ODE setting 5
  double odesetting4; // ODE setting 4 (0: 1e-4)
  uint8_t leadinfromlag;
  uint8_t leadingiven;
  uint8_t pad714[2];
  int32_t leadinvalue;
  int32_t* storage; // model-size counter record: nine i32 words
  double residtol; // ResidSummary tolerance
  uint8_t pad736[4];
  int32_t warncount;
  int32_t notecount;
  int32_t lagcount;
  int32_t laglabel;
  int32_t altlabel;
  uint8_t pad760[8];
  int32_t regcount; // entries of the special-variable registry
  int32_t regobs; // registry position of _OBS_
  int32_t reglag; // of _LAG_
  int32_t regweight; // of _WEIGHT_
  int32_t regseidel; // of __seidel
  int32_t regsimiter; // of _SIMITER_
  OmbRegEntry** registry; // special-variable registry
};
static_assert(sizeof(OmbRunOptions) == 800);
static_assert(offsetof(OmbRunOptions, modelvars) == 0);
static_assert(offsetof(OmbRunOptions, modelsyms) == 8);
static_assert(offsetof(OmbRunOptions, exoglist) == 16);
static_assert(offsetof(OmbRunOptions, eqcaplist) == 40);
static_assert(offsetof(OmbRunOptions, likerecin) == 56);
static_assert(offsetof(OmbRunOptions, likerec) == 64);
static_assert(offsetof(OmbRunOptions, parmlist) == 72);
static_assert(offsetof(OmbRunOptions, misschecklist) == 80);
static_assert(offsetof(OmbRunOptions, symlist4) == 88);
static_assert(offsetof(OmbRunOptions, instcache) == 96);
static_assert(offsetof(OmbRunOptions, eqinstchain) == 104);
static_assert(offsetof(OmbRunOptions, symlist5) == 112);
static_assert(offsetof(OmbRunOptions, symlist6) == 120);
static_assert(offsetof(OmbRunOptions, runmode) == 128);
static_assert(offsetof(OmbRunOptions, namelists) == 136);
static_assert(offsetof(OmbRunOptions, errorflag) == 152);
static_assert(offsetof(OmbRunOptions, stopword) == 164);
static_assert(offsetof(OmbRunOptions, exectotal) == 168);
static_assert(offsetof(OmbRunOptions, listingword) == 172);
static_assert(offsetof(OmbRunOptions, programlag) == 176);
static_assert(offsetof(OmbRunOptions, leadin) == 180);
static_assert(offsetof(OmbRunOptions, progrecswitch) == 184);
static_assert(offsetof(OmbRunOptions, leadinexec) == 188);
static_assert(offsetof(OmbRunOptions, queryg) == 192);
static_assert(offsetof(OmbRunOptions, heterolist) == 224);

// One HETERO request of the run's list, in statement order.  The program
// may grow the variable list (it adds a constant to a list without one), so
// its items are the front end's malloc'd array.
struct FstHeteroReq {
  FstHeteroReq* next;
  uint8_t kind;             // 'W' White's test (no variables), 'B' Breusch-Pagan
  uint8_t reserved[7];
  ZvSymList vars;
};
static_assert(offsetof(FstHeteroReq, vars) == 16);
static_assert(offsetof(OmbRunOptions, outobjects) == 240);
static_assert(offsetof(OmbRunOptions, testhead) == 256);
static_assert(offsetof(OmbRunOptions, testtail) == 264);
static_assert(offsetof(OmbRunOptions, restricthead) == 272);
static_assert(offsetof(OmbRunOptions, fourthlist) == 280);
static_assert(offsetof(OmbRunOptions, boundshead) == 288);
static_assert(offsetof(OmbRunOptions, estimatehead) == 296);
static_assert(offsetof(OmbRunOptions, estimatetail) == 304);
static_assert(offsetof(OmbRunOptions, errormodelstmts) == 312);
static_assert(offsetof(OmbRunOptions, errormodellist) == 320);
static_assert(offsetof(OmbRunOptions, errorspecs) == 328);
static_assert(offsetof(OmbRunOptions, errorspeccount) == 336);
static_assert(offsetof(OmbRunOptions, eqgroups) == 344);
static_assert(offsetof(OmbRunOptions, vargroups) == 352);
static_assert(offsetof(OmbRunOptions, depplots) == 360);
static_assert(offsetof(OmbRunOptions, depplotcount) == 368);
static_assert(offsetof(OmbRunOptions, warnword) == 376);
static_assert(offsetof(OmbRunOptions, timesym) == 384);
static_assert(offsetof(OmbRunOptions, preferredvars) == 392);
static_assert(offsetof(OmbRunOptions, estdatatype) == 400);
static_assert(offsetof(OmbRunOptions, outofmemory) == 537);
static_assert(offsetof(OmbRunOptions, textselect) == 540);
static_assert(offsetof(OmbRunOptions, pereqmissing) == 544);
static_assert(offsetof(OmbRunOptions, noprint) == 545);
static_assert(offsetof(OmbRunOptions, printall) == 546);
static_assert(offsetof(OmbRunOptions, singulartol) == 552);
static_assert(offsetof(OmbRunOptions, reportlimit) == 560);
static_assert(offsetof(OmbRunOptions, noprogstep) == 576);
static_assert(offsetof(OmbRunOptions, listflags) == 577);
static_assert(offsetof(OmbRunOptions, outactual) == 585);
static_assert(offsetof(OmbRunOptions, outresid) == 586);
static_assert(offsetof(OmbRunOptions, outpred) == 587);
static_assert(offsetof(OmbRunOptions, outerrors) == 588);
static_assert(offsetof(OmbRunOptions, leadinrows) == 589);
static_assert(offsetof(OmbRunOptions, outunwgtres) == 590);
static_assert(offsetof(OmbRunOptions, outviol) == 591);
static_assert(offsetof(OmbRunOptions, outobjval) == 592);
static_assert(offsetof(OmbRunOptions, outlags) == 593);
static_assert(offsetof(OmbRunOptions, outcov) == 594);
static_assert(offsetof(OmbRunOptions, quietfailures) == 595);
static_assert(offsetof(OmbRunOptions, workers) == 596);
static_assert(offsetof(OmbRunOptions, singlethread) == 600);
static_assert(offsetof(OmbRunOptions, share0override) == 608);
static_assert(offsetof(OmbRunOptions, solveshare1override) == 616);
static_assert(offsetof(OmbRunOptions, estshare1override) == 624);
static_assert(offsetof(OmbRunOptions, estshare2override) == 632);
static_assert(offsetof(OmbRunOptions, trace) == 650);
static_assert(offsetof(OmbRunOptions, odesteprep) == 653);
static_assert(offsetof(OmbRunOptions, intprint) == 654);
static_assert(offsetof(OmbRunOptions, linsolver) == 656);
static_assert(offsetof(OmbRunOptions, reanalysis) == 660);
static_assert(offsetof(OmbRunOptions, norowscale) == 664);
static_assert(offsetof(OmbRunOptions, odeworkopt) == 666);
static_assert(offsetof(OmbRunOptions, odeminstep) == 672);
static_assert(offsetof(OmbRunOptions, odeweightfloor) == 680);
static_assert(offsetof(OmbRunOptions, odetol) == 688);
static_assert(offsetof(OmbRunOptions, odemaglimit) == 696);
static_assert(offsetof(OmbRunOptions, odesetting4) == 704);
static_assert(offsetof(OmbRunOptions, leadinfromlag) == 712);
static_assert(offsetof(OmbRunOptions, leadingiven) == 713);
static_assert(offsetof(OmbRunOptions, leadinvalue) == 716);
static_assert(offsetof(OmbRunOptions, storage) == 720);
static_assert(offsetof(OmbRunOptions, residtol) == 728);
static_assert(offsetof(OmbRunOptions, warncount) == 740);
static_assert(offsetof(OmbRunOptions, notecount) == 744);
static_assert(offsetof(OmbRunOptions, lagcount) == 748);
static_assert(offsetof(OmbRunOptions, laglabel) == 752);
static_assert(offsetof(OmbRunOptions, altlabel) == 756);
static_assert(offsetof(OmbRunOptions, regcount) == 768);
static_assert(offsetof(OmbRunOptions, regobs) == 772);
static_assert(offsetof(OmbRunOptions, reglag) == 776);
static_assert(offsetof(OmbRunOptions, regweight) == 780);
static_assert(offsetof(OmbRunOptions, regseidel) == 784);
static_assert(offsetof(OmbRunOptions, regsimiter) == 788);
static_assert(offsetof(OmbRunOptions, registry) == 792);

// Method options (estimation).
struct OmbMethodOptions {
  void* eqlist; // FIT equation list
  void* parmlist; // FIT parameter list
  void* heldparms; // held-out parameters
  void* gridparms; // parameters with several start values
  void* initpairs; // ODE initial-value pair list
  void* weightsym; // WEIGHT symbol
  void* instlista;
  void* instlistb;
  uint8_t exoginst; // exogenous variables as instruments
  uint8_t nointinst; // no intercept instrument
  uint8_t instoptional;
  uint8_t pad67[21];
  uint8_t methods[16]; // OLS, no-OLS, 2SLS, no-2SLS, 3SLS, no-3SLS, SUR, no-SUR, ITOLS, IT2SLS, IT3SLS, ITSUR, GMM, ITGMM, FIML, further instrumental
  uint8_t ndraw; // simulated moments
  char vardef[8]; // VARDEF= text, blank padded
  uint8_t pad113[7];
  double hccme; // HCCME / sandwich option
  double convcrit;
  double sconvcrit;
  uint8_t sconvgiven;
  uint8_t pad145[7];
  double bwfactor; // bandwidth factor
  double bwexponent; // bandwidth exponent
  uint8_t kernel[3]; // Parzen, Bartlett, QS
  uint8_t fimlcov[3]; // FIML covariance recompute: cross, outer, difference
  uint8_t fimlhess; // c, g or h
  uint8_t stageouter;
  uint8_t optmethod; // G or M
  uint8_t pad177[1];
  int16_t maxiter;
  int16_t maxsubit;
  int16_t gridmaxiter;
  uint8_t optnote[4];
  uint8_t intervalflags[3]; // any, Wald, profile
  uint8_t pad191[1];
  double boundmargin;
  double intervallevel;
  uint8_t pad208[4];
  int32_t optimizer; // OmbOptimizer: 0 VEXO, 1 built-in, 2 QUEM
  int32_t derivmethod;
  uint8_t pad220[1];
  uint8_t sxpx; // s cross-products
  uint8_t pad222[6];
  int32_t eqveclen; // per-equation vector length
  uint8_t collin;
  uint8_t normal;
  uint8_t residopt;
  uint8_t diagjac;
  int16_t utilfileopt;
  uint8_t extraconrow;
  uint8_t itverbose;
  uint8_t itprint;
  uint8_t itdetail;
  uint8_t prtreduced;
  uint8_t prtpinv;
  uint8_t itall;
  uint8_t invflag;
  uint8_t svdflag;
  uint8_t detrequest;
  uint8_t pad248[2];
  uint8_t svdflag2;
  uint8_t pad251[1];
  int16_t profmaxiter;
  uint8_t pad254[2];
  double proftol;
  int32_t chowcount;
  uint8_t pad268[4];
  int32_t* chowpoints;
  int32_t ndrawcount; // <1: 10
  int32_t npreobs;
  int32_t covdraws; // <1: 20
  int32_t secondmoment;
  int32_t pchowcount;
  uint8_t pad300[2];
  uint8_t rfxinner;
  uint8_t pad303[1];
  uint8_t reevalv[2]; // re-evaluate V on, off
  uint8_t pad306[6];
  int32_t* pchowpoints;
  int32_t dwrequest;
  uint8_t outlaglist;
  uint8_t outflags[5]; // Hessian, CovB, CorrB, CovResiduals, CorrResiduals
  uint8_t fsrsq;
  uint8_t rfxcheck;
  int32_t quadnodes;
  void* rfxlist;
  uint8_t pad344[4];
  uint8_t layoutshare1; // with optimizer 0: level 1 gets a share
  uint8_t restrictpsdoff;
  uint8_t zerocentre;
  uint8_t odeflag;
  void* rfxsymlist;
  int32_t stepcontrol;
  int32_t outerlimit;
  uint8_t vexosettings[88];
  uint8_t vexorfxsettings[88];
  void* parmcountlist;
  uint8_t odefailtrace;
  uint8_t pad553[99];
  uint8_t residgraphics;
  uint8_t pad653[3];
};
static_assert(sizeof(OmbMethodOptions) == 656);
static_assert(offsetof(OmbMethodOptions, eqlist) == 0);
static_assert(offsetof(OmbMethodOptions, parmlist) == 8);
static_assert(offsetof(OmbMethodOptions, heldparms) == 16);
static_assert(offsetof(OmbMethodOptions, gridparms) == 24);
static_assert(offsetof(OmbMethodOptions, initpairs) == 32);
static_assert(offsetof(OmbMethodOptions, weightsym) == 40);
static_assert(offsetof(OmbMethodOptions, instlista) == 48);
static_assert(offsetof(OmbMethodOptions, instlistb) == 56);
static_assert(offsetof(OmbMethodOptions, exoginst) == 64);
static_assert(offsetof(OmbMethodOptions, nointinst) == 65);
static_assert(offsetof(OmbMethodOptions, instoptional) == 66);
static_assert(offsetof(OmbMethodOptions, methods) == 88);
static_assert(offsetof(OmbMethodOptions, ndraw) == 104);
static_assert(offsetof(OmbMethodOptions, vardef) == 105);
static_assert(offsetof(OmbMethodOptions, hccme) == 120);
static_assert(offsetof(OmbMethodOptions, convcrit) == 128);
static_assert(offsetof(OmbMethodOptions, sconvcrit) == 136);
static_assert(offsetof(OmbMethodOptions, sconvgiven) == 144);
static_assert(offsetof(OmbMethodOptions, bwfactor) == 152);
static_assert(offsetof(OmbMethodOptions, bwexponent) == 160);
static_assert(offsetof(OmbMethodOptions, kernel) == 168);
static_assert(offsetof(OmbMethodOptions, fimlcov) == 171);
static_assert(offsetof(OmbMethodOptions, fimlhess) == 174);
static_assert(offsetof(OmbMethodOptions, stageouter) == 175);
static_assert(offsetof(OmbMethodOptions, optmethod) == 176);
static_assert(offsetof(OmbMethodOptions, maxiter) == 178);
static_assert(offsetof(OmbMethodOptions, maxsubit) == 180);
static_assert(offsetof(OmbMethodOptions, gridmaxiter) == 182);
static_assert(offsetof(OmbMethodOptions, optnote) == 184);
static_assert(offsetof(OmbMethodOptions, intervalflags) == 188);
static_assert(offsetof(OmbMethodOptions, boundmargin) == 192);
static_assert(offsetof(OmbMethodOptions, intervallevel) == 200);
static_assert(offsetof(OmbMethodOptions, optimizer) == 212);
static_assert(offsetof(OmbMethodOptions, derivmethod) == 216);
static_assert(offsetof(OmbMethodOptions, sxpx) == 221);
static_assert(offsetof(OmbMethodOptions, eqveclen) == 228);
static_assert(offsetof(OmbMethodOptions, collin) == 232);
static_assert(offsetof(OmbMethodOptions, normal) == 233);
static_assert(offsetof(OmbMethodOptions, residopt) == 234);
static_assert(offsetof(OmbMethodOptions, diagjac) == 235);
static_assert(offsetof(OmbMethodOptions, utilfileopt) == 236);
static_assert(offsetof(OmbMethodOptions, extraconrow) == 238);
static_assert(offsetof(OmbMethodOptions, itverbose) == 239);
static_assert(offsetof(OmbMethodOptions, itprint) == 240);
static_assert(offsetof(OmbMethodOptions, itdetail) == 241);
static_assert(offsetof(OmbMethodOptions, prtreduced) == 242);
static_assert(offsetof(OmbMethodOptions, prtpinv) == 243);
static_assert(offsetof(OmbMethodOptions, itall) == 244);
static_assert(offsetof(OmbMethodOptions, invflag) == 245);
static_assert(offsetof(OmbMethodOptions, svdflag) == 246);
static_assert(offsetof(OmbMethodOptions, detrequest) == 247);
static_assert(offsetof(OmbMethodOptions, svdflag2) == 250);
static_assert(offsetof(OmbMethodOptions, profmaxiter) == 252);
static_assert(offsetof(OmbMethodOptions, proftol) == 256);
static_assert(offsetof(OmbMethodOptions, chowcount) == 264);
static_assert(offsetof(OmbMethodOptions, chowpoints) == 272);
static_assert(offsetof(OmbMethodOptions, ndrawcount) == 280);
static_assert(offsetof(OmbMethodOptions, npreobs) == 284);
static_assert(offsetof(OmbMethodOptions, covdraws) == 288);
static_assert(offsetof(OmbMethodOptions, secondmoment) == 292);
static_assert(offsetof(OmbMethodOptions, pchowcount) == 296);
static_assert(offsetof(OmbMethodOptions, rfxinner) == 302);
static_assert(offsetof(OmbMethodOptions, reevalv) == 304);
static_assert(offsetof(OmbMethodOptions, pchowpoints) == 312);
static_assert(offsetof(OmbMethodOptions, dwrequest) == 320);
static_assert(offsetof(OmbMethodOptions, outlaglist) == 324);
static_assert(offsetof(OmbMethodOptions, outflags) == 325);
static_assert(offsetof(OmbMethodOptions, fsrsq) == 330);
static_assert(offsetof(OmbMethodOptions, rfxcheck) == 331);
static_assert(offsetof(OmbMethodOptions, quadnodes) == 332);
static_assert(offsetof(OmbMethodOptions, rfxlist) == 336);
static_assert(offsetof(OmbMethodOptions, layoutshare1) == 348);
static_assert(offsetof(OmbMethodOptions, restrictpsdoff) == 349);
static_assert(offsetof(OmbMethodOptions, zerocentre) == 350);
static_assert(offsetof(OmbMethodOptions, odeflag) == 351);
static_assert(offsetof(OmbMethodOptions, rfxsymlist) == 352);
static_assert(offsetof(OmbMethodOptions, stepcontrol) == 360);
static_assert(offsetof(OmbMethodOptions, outerlimit) == 364);
static_assert(offsetof(OmbMethodOptions, vexosettings) == 368);
static_assert(offsetof(OmbMethodOptions, vexorfxsettings) == 456);
static_assert(offsetof(OmbMethodOptions, parmcountlist) == 544);
static_assert(offsetof(OmbMethodOptions, odefailtrace) == 552);
static_assert(offsetof(OmbMethodOptions, residgraphics) == 652);

// Positions of the method flag bytes in OmbMethodOptions::methods: a requested
// method (OLS ... FIML) or its NO- form sets its byte to 1.
enum OmbMethodFlag : int {
  kMethodOls = 0, kMethodNoOls, kMethod2sls, kMethodNo2sls, kMethod3sls, kMethodNo3sls, kMethodSur, kMethodNoSur,
  kMethodItols, kMethodIt2sls, kMethodIt3sls, kMethodItsur, kMethodGmm, kMethodItgmm, kMethodFiml,
  kMethodOtherInst,  // a further instrumental method
  kMethodFlagCount
};
static_assert(kMethodFlagCount == sizeof(OmbMethodOptions::methods));

// Values of OmbMethodOptions::optimizer: the optimizer a fit runs.
enum OmbOptimizer : int32_t { kOptVexo = 0, kOptBuiltin = 1, kOptQuem = 2 };

// Solve options.
struct OmbSolveOptions {
  uint8_t pad0[16];
  uint8_t forecast; // 1 FORECAST, 0 SIMULATE
  uint8_t solvemethod; // kSimNewton ... kSimActive; 0: kSimNewton
  uint8_t staticsolve;
  uint8_t horizonconflict;
  uint8_t printsolve;
  uint8_t reportallfail;
  uint8_t drawmode; // 0, f Faure, s Sobol, t stream
  uint8_t blocklisting;
  double converge;
  int32_t maxiter;
  int32_t maxsubiter;
  int32_t seed;
  uint8_t pad44[4];
  int32_t dynamicstart;
  int32_t horizon;
  int32_t skew;
  int32_t replications;
  uint8_t solvevars[16]; // {i32 n; pointer}
  uint8_t solveeqs[16]; // {i32 n; pointer}
  double kindparm; // copula theta or t degrees of freedom
  int32_t mixcount;
  uint8_t pad108[4];
  double* mixprobs;
  double* mixvars;
  char errorkind[16]; // error-distribution text
  int32_t residtransform;
  uint8_t pad148[4];
  double residtransformscale;
  uint64_t structnoteoff;
  uint8_t pad168[32];
};
static_assert(sizeof(OmbSolveOptions) == 200);
static_assert(offsetof(OmbSolveOptions, forecast) == 16);
static_assert(offsetof(OmbSolveOptions, solvemethod) == 17);
static_assert(offsetof(OmbSolveOptions, staticsolve) == 18);
static_assert(offsetof(OmbSolveOptions, horizonconflict) == 19);
static_assert(offsetof(OmbSolveOptions, printsolve) == 20);
static_assert(offsetof(OmbSolveOptions, reportallfail) == 21);
static_assert(offsetof(OmbSolveOptions, drawmode) == 22);
static_assert(offsetof(OmbSolveOptions, blocklisting) == 23);
static_assert(offsetof(OmbSolveOptions, converge) == 24);
static_assert(offsetof(OmbSolveOptions, maxiter) == 32);
static_assert(offsetof(OmbSolveOptions, maxsubiter) == 36);
static_assert(offsetof(OmbSolveOptions, seed) == 40);
static_assert(offsetof(OmbSolveOptions, dynamicstart) == 48);
static_assert(offsetof(OmbSolveOptions, horizon) == 52);
static_assert(offsetof(OmbSolveOptions, skew) == 56);
static_assert(offsetof(OmbSolveOptions, replications) == 60);
static_assert(offsetof(OmbSolveOptions, solvevars) == 64);
static_assert(offsetof(OmbSolveOptions, solveeqs) == 80);
static_assert(offsetof(OmbSolveOptions, kindparm) == 96);
static_assert(offsetof(OmbSolveOptions, mixcount) == 104);
static_assert(offsetof(OmbSolveOptions, mixprobs) == 112);
static_assert(offsetof(OmbSolveOptions, mixvars) == 120);
static_assert(offsetof(OmbSolveOptions, errorkind) == 128);
static_assert(offsetof(OmbSolveOptions, residtransform) == 144);
static_assert(offsetof(OmbSolveOptions, residtransformscale) == 152);
static_assert(offsetof(OmbSolveOptions, structnoteoff) == 160);

// Values of OmbSolveOptions::solvemethod: the solution method.  From
// kSimInterior on, each observation is solved as a constrained minimum.
inline constexpr uint8_t kSimNewton = 1;
inline constexpr uint8_t kSimSeidel = 2;
inline constexpr uint8_t kSimJacobi = 3;
inline constexpr uint8_t kSimOnePass = 4;
inline constexpr uint8_t kSimInterior = 5;
inline constexpr uint8_t kSimActive = 6;

}  // namespace omb
