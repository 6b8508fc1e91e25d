// Work on several threads, its results taken in one order: a scan's report
// is the same however many processors read the files.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

// The processors this process may run on (at least 1), at most `most`.
unsigned processors_here(unsigned most);

// Runs work(i) for each i in [0, count) on `threads` threads, started in
// the order `start` gives (i's order where it is empty: a long piece of
// work started first ends sooner), and done(i) on the calling thread in
// order of i, each as soon as work(i) and every done before it have ended.
void run_in_order(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work,
                  const std::function<void(std::size_t)>& done, const std::vector<std::size_t>& start = {});
