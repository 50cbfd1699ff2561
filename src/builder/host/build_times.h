// Where a build's time goes, for trov-pack --times: wall and processor seconds per phase.
//
// A phase on the build's main line (scan, analysis, the BCJ2 split, writing) is timed
// with the process's processor clock, so its CPU figure counts every thread that worked
// for it.  Work that many threads do side by side (an analyser's plans, trial rebuilds,
// pay-off estimates) is timed per thread and summed; such a figure is exclusive: a
// thread phase started inside another one on the same thread is taken out of the outer
// one's time, so that the analysers' lines do not count their trials twice.
//
// Nothing is measured until build_times_enable: the clocks cost a system call each, and
// a build without --times should not pay for them.
#pragma once

#include <string>

void build_times_enable();
bool build_times_enabled();

// The clock of one phase, read where it starts (all zero while timing is off).
struct PhaseClock {
    double wall = 0, cpu = 0;
    double inner_wall = 0, inner_cpu = 0; // thread phases: the nested ones' time at start
    bool thread = false;
    bool on = false;
};

// A main-line phase (process processor time) or one thread's share of shared work.
PhaseClock phase_clock();
PhaseClock thread_phase_clock();
// Adds the time since c under group and name (strings that live for the whole run, group
// printed before name); thread phases of the same name add up across threads.  Phases are listed in the order
// they are first added.  Safe from any thread.
void phase_add(const char* name, const PhaseClock& c, const char* group = "");

// A thread phase over one block of code: from here to the end of the scope.
struct ThreadPhaseScope {
    const char* name;
    PhaseClock clock;
    explicit ThreadPhaseScope(const char* phase) : name(phase), clock(thread_phase_clock()) {}
    ~ThreadPhaseScope() { phase_add(name, clock); }
    ThreadPhaseScope(const ThreadPhaseScope&) = delete;
    ThreadPhaseScope& operator=(const ThreadPhaseScope&) = delete;
};

// The table: one line per phase, main-line phases with their wall time, thread phases
// with thread seconds, and the whole run's wall and processor time.
std::string format_build_times(double total_wall, double total_cpu);
