#include "builder/host/build_times.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "builder/host/host.h"

namespace {

struct Phase {
    const char* group;
    const char* name;
    bool thread;
    double wall = 0, cpu = 0;
    uint64_t count = 0;
};

std::atomic<bool> g_enabled{false};
std::mutex g_lock;
std::vector<Phase> g_phases;
// Time of the thread phases that ended on this thread so far, for the exclusive figures.
thread_local double t_thread_wall = 0, t_thread_cpu = 0;

double wall_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

void build_times_enable() { g_enabled = true; }
bool build_times_enabled() { return g_enabled.load(std::memory_order_relaxed); }

PhaseClock phase_clock() {
    PhaseClock c;
    if (!build_times_enabled()) return c;
    c.on = true;
    c.wall = wall_now();
    c.cpu = host_process_cpu_seconds();
    return c;
}

PhaseClock thread_phase_clock() {
    PhaseClock c;
    if (!build_times_enabled()) return c;
    c.on = c.thread = true;
    c.wall = wall_now();
    c.cpu = host_thread_cpu_seconds();
    c.inner_wall = t_thread_wall;
    c.inner_cpu = t_thread_cpu;
    return c;
}

void phase_add(const char* name, const PhaseClock& c, const char* group) {
    if (!c.on) return;
    double wall = wall_now() - c.wall;
    double cpu = (c.thread ? host_thread_cpu_seconds() : host_process_cpu_seconds()) - c.cpu;
    if (c.thread) {
        const double nested_wall = t_thread_wall - c.inner_wall, nested_cpu = t_thread_cpu - c.inner_cpu;
        t_thread_wall = c.inner_wall + wall; // the outer phase sees this one's whole time
        t_thread_cpu = c.inner_cpu + cpu;
        wall -= nested_wall;
        cpu -= nested_cpu;
    }
    std::lock_guard<std::mutex> hold(g_lock);
    for (Phase& p : g_phases)
        if (p.thread == c.thread && strcmp(p.name, name) == 0 && strcmp(p.group, group) == 0) {
            p.wall += wall;
            p.cpu += cpu;
            p.count++;
            return;
        }
    g_phases.push_back({group, name, c.thread, wall, cpu, 1});
}

std::string format_build_times(double total_wall, double total_cpu) {
    std::lock_guard<std::mutex> hold(g_lock);
    std::string s = "times (wall and processor seconds; thread phases: summed over the threads that did them):\n";
    char line[256];
    for (const Phase& p : g_phases) {
        const std::string name = std::string(p.group) + p.name;
        if (p.thread)
            snprintf(line, sizeof line, "    %-36s %9s %9.2f cpu %9.2f thread-s  (%llu)\n", name.c_str(), "", p.cpu,
                     p.wall, static_cast<unsigned long long>(p.count));
        else
            snprintf(line, sizeof line, "  %-38s %7.2f s %9.2f cpu\n", name.c_str(), p.wall, p.cpu);
        s += line;
    }
    snprintf(line, sizeof line, "  %-38s %7.2f s %9.2f cpu\n", "whole build", total_wall, total_cpu);
    return s + line;
}
