# The traced command's view: under flush_trace a command must behave as it
# does without it. Each case runs a bash script that holds the traced run
# against a plain run, or against what the command itself checks.
if(NOT FLUSH_TRACE_WATCHES OR CMAKE_CROSSCOMPILING)
    return() # only where flush_trace runs commands, natively
endif()
find_program(BASH bash)
if(NOT BASH)
    message(WARNING "bash not found: the tests of what a traced command sees are not registered")
    return()
endif()
set(behaviour_fixtures ${CMAKE_CURRENT_SOURCE_DIR}/fixtures)
set(behaviour_work "${CMAKE_CURRENT_BINARY_DIR}/behaviour work") # a space in every path the command sees

function(add_behaviour_fixture name)
    add_executable(${name} ${behaviour_fixtures}/${name}.cpp)
    target_include_directories(${name} PRIVATE ${behaviour_fixtures})
    target_link_libraries(${name} PRIVATE flush_check_warnings ${ARGN}) # no sanitizer: run under the tracer
endfunction()
add_behaviour_fixture(behaviour_program m ${CMAKE_DL_LIBS})
add_behaviour_fixture(behaviour_launch)
add_library(behaviour_ctor_library SHARED ${behaviour_fixtures}/behaviour_ctor_library.cpp)
target_include_directories(behaviour_ctor_library PRIVATE ${behaviour_fixtures})
target_link_libraries(behaviour_ctor_library PRIVATE flush_check_warnings)
add_behaviour_fixture(behaviour_ctor_program behaviour_ctor_library)

# A script without a #! line: shells and env run it with /bin/sh.
set(no_shebang_script ${CMAKE_CURRENT_BINARY_DIR}/behaviour_no_shebang)
file(WRITE ${no_shebang_script}
    "printf '[%s]' \"$0\" \"$@\"\necho\nreadlink /proc/$$/exe\necho 'to standard error' >&2\nexit 4\n")
file(CHMOD ${no_shebang_script} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)

# One case of the command run with and without the tracer: NAME, STDOUT
# where the output is also known in advance, then the command (%T where the
# tracer goes after a launcher).
set(launch $<TARGET_FILE:behaviour_launch>)
set(program $<TARGET_FILE:behaviour_program>)
function(add_same_behaviour_test name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "STDOUT" "")
    set(expected)
    if(DEFINED arg_STDOUT)
        set(expected --stdout ${arg_STDOUT})
    endif()
    add_test(NAME trace.behaviour.${name}
        COMMAND ${BASH} ${CMAKE_CURRENT_SOURCE_DIR}/trace_behaviour_same.sh $<TARGET_FILE:flush_trace>
            "${behaviour_work}/${name}" ${expected} -- ${arg_UNPARSED_ARGUMENTS})
    set_tests_properties(trace.behaviour.${name} PROPERTIES TIMEOUT 300)
endfunction()

add_same_behaviour_test(output_bytes_and_status
    sh -c "printf 'out\\000\\377\\n'\nprintf 'err\\001\\n' >&2\nexit 3")
add_same_behaviour_test(arguments /usr/bin/printf "[%s]\\n" "a b" "*" "tab\there" "\\")
add_same_behaviour_test(input_and_inherited_descriptor sh -c "cat\ncat <&5")
add_same_behaviour_test(open_descriptors sh -c "ls /proc/self/fd")
add_same_behaviour_test(environment env)
add_same_behaviour_test(working_folder sh -c "pwd\n/bin/pwd -P")
foreach(signal TERM KILL USR1 SEGV)
    add_same_behaviour_test(killed_by_${signal} sh -c "echo before\nkill -${signal} $$\necho after")
endforeach()
add_same_behaviour_test(script_without_interpreter_line ${no_shebang_script} "an argument" another)

# The mask and dispositions the command inherits, as a shell's trap '' or a
# parent's blocked signals leave them; SIGCHLD ignored also decides whether
# the command can wait for its own children.
add_same_behaviour_test(signals_inherited ${program} signals)
add_same_behaviour_test(signals_ignored
    ${launch} --ignore INT --ignore QUIT --ignore TERM --ignore HUP --ignore PIPE --ignore XFSZ --ignore TSTP
    -- %T ${program} signals)
add_same_behaviour_test(signals_blocked
    ${launch} --block USR1 --block TERM --block INT --block CHLD --block PIPE -- %T ${program} signals)
add_same_behaviour_test(parent_ignores_sigchld ${launch} --ignore CHLD -- %T ${program} signals)

# A write of the mode whose operand cannot be read faults as the processor
# faults: the same signal, code and address.
add_same_behaviour_test(fault_unreadable_operand STDOUT "SIGSEGV code 2 at operand+0" ${program} unreadable_operand)
add_same_behaviour_test(fault_straddling_operand STDOUT "SIGSEGV code 2 at operand+2" ${program} straddling_operand)

# SIGPIPE as inherited: by default the writer dies quietly; ignored, it
# sees the error and says so, under the tracer as without it.
add_same_behaviour_test(broken_pipe STDOUT y sh -c "yes | head -1")
add_same_behaviour_test(broken_pipe_ignored ${launch} --ignore PIPE -- %T sh -c "yes | head -1")

# The initializer prints and switches the mode: printed once all the same.
add_same_behaviour_test(initializer_output_once STDOUT "behaviour_ctor_library: initialized\nmain: 7"
    $<TARGET_FILE:behaviour_ctor_program>)

# A child made with CLONE_UNTRACED runs, prints and ends as it does untraced.
if(TARGET watched_program)
    foreach(call clone clone3)
        add_same_behaviour_test(${call}_untraced_child STDOUT "untraced child: switched"
            $<TARGET_FILE:watched_program> ${call}_untraced)
    endforeach()
    # With CAP_SYS_ADMIN those clones stop by a seccomp filter and no other
    # call stops past start-up; -v names the way for each process.
    add_test(NAME trace.behaviour.clone_stops_by_seccomp_filter
        COMMAND ${BASH} -c [=[capabilities=$(awk '$1 == "CapEff:" { print $2 }' /proc/self/status)
(( (0x${capabilities:-0} >> 21) & 1 )) ||
    { echo "SKIP: no CAP_SYS_ADMIN: a seccomp filter needs no_new_privs, so every system call stops"; exit 77; }
out=$("$0" -v -- "$1" clone3_untraced 2>&1) || { echo "$out"; exit 1; }
[[ $(grep -c '^flush_trace: pid [0-9]*: clone stops: seccomp filter$' <<<"$out") == 2 ]] || { echo "$out"; exit 1; }]=]
            $<TARGET_FILE:flush_trace> $<TARGET_FILE:watched_program>)
    set_tests_properties(trace.behaviour.clone_stops_by_seccomp_filter PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()

add_test(NAME trace.behaviour.stop_and_continue
    COMMAND ${BASH} ${CMAKE_CURRENT_SOURCE_DIR}/trace_behaviour_stop.sh $<TARGET_FILE:flush_trace> ${program}
        "${behaviour_work}/stop_and_continue")
set_tests_properties(trace.behaviour.stop_and_continue PROPERTIES TIMEOUT 300)
# The tracer sent a signal lets go of the command and passes the signal on;
# the command runs on as untraced, a library loaded included.
foreach(signal TERM HUP INT QUIT)
    add_test(NAME trace.behaviour.tracer_sent_${signal}
        COMMAND ${BASH} ${CMAKE_CURRENT_SOURCE_DIR}/trace_behaviour_signalled_tracer.sh $<TARGET_FILE:flush_trace>
            ${program} ${launch} "${behaviour_work}/tracer_sent_${signal}" ${signal}
            $<TARGET_FILE:behaviour_ctor_library>)
    set_tests_properties(trace.behaviour.tracer_sent_${signal} PROPERTIES TIMEOUT 300)
endforeach()
# ... also where the process's main thread has ended first: it never stops
# again, and its end waits for the threads let go.
add_test(NAME trace.behaviour.tracer_sent_TERM_after_main_ended
    COMMAND ${BASH} ${CMAKE_CURRENT_SOURCE_DIR}/trace_behaviour_signalled_tracer.sh $<TARGET_FILE:flush_trace>
        ${program} ${launch} "${behaviour_work}/tracer_sent_TERM_after_main_ended" TERM
        $<TARGET_FILE:behaviour_ctor_library> caught_after_main)
set_tests_properties(trace.behaviour.tracer_sent_TERM_after_main_ended PROPERTIES TIMEOUT 120)

foreach(failure stderr_full stderr_full_json file_full no_folder)
    add_test(NAME trace.behaviour.own_failure_${failure}
        COMMAND ${BASH} ${CMAKE_CURRENT_SOURCE_DIR}/trace_behaviour_own_failure.sh $<TARGET_FILE:flush_trace>
            "${behaviour_work}/own_failure_${failure}" ${failure})
    set_tests_properties(trace.behaviour.own_failure_${failure} PROPERTIES TIMEOUT 300)
endforeach()

# Debian's python3, not a version manager's shim that PATH may hold first.
find_program(BEHAVIOUR_PYTHON python3 HINTS /usr/bin)
if(NOT BEHAVIOUR_PYTHON)
    set(BEHAVIOUR_PYTHON python3-not-found)
endif()

# Ctrl-Z, fg and Ctrl-C at a terminal: bash on a pseudo-terminal that python drives.
if(EXISTS ${BEHAVIOUR_PYTHON})
    add_test(NAME trace.behaviour.terminal_job_control
        COMMAND ${BEHAVIOUR_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/trace_behaviour_terminal.py $<TARGET_FILE:flush_trace>
            ${program} "${behaviour_work}/terminal_job_control")
else()
    add_test(NAME trace.behaviour.terminal_job_control
        COMMAND ${BASH} -c "echo 'SKIP: no python3 to drive a pseudo-terminal with'\nexit 77")
endif()
set_tests_properties(trace.behaviour.terminal_job_control PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
# SIGTERM while the report is written into a full pipe: the report whole, then the signal.
if(EXISTS ${BEHAVIOUR_PYTHON})
    add_test(NAME trace.behaviour.tracer_sent_TERM_while_it_reports
        COMMAND ${BEHAVIOUR_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/trace_behaviour_late_signal.py $<TARGET_FILE:flush_trace>)
else()
    add_test(NAME trace.behaviour.tracer_sent_TERM_while_it_reports
        COMMAND ${BASH} -c "echo 'SKIP: no python3 to hold a pipe full with'\nexit 77")
endif()
set_tests_properties(trace.behaviour.tracer_sent_TERM_while_it_reports PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
# A scan cache entry that lies about where a writer is: read again, not trusted.
if(EXISTS ${BEHAVIOUR_PYTHON})
    add_test(NAME trace.cache_entry_tampered
        COMMAND ${BEHAVIOUR_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/trace_cache_tampered.py $<TARGET_FILE:flush_trace>
            $<TARGET_FILE:data_among_code_library> "${behaviour_work}/cache_entry_tampered")
else()
    add_test(NAME trace.cache_entry_tampered COMMAND ${BASH} -c "echo 'SKIP: no python3 to edit the cache entry with'\nexit 77")
endif()
set_tests_properties(trace.cache_entry_tampered PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
add_test(NAME trace.behaviour.odd_file_names
    COMMAND ${BASH} ${CMAKE_CURRENT_SOURCE_DIR}/trace_behaviour_odd_names.sh $<TARGET_FILE:flush_trace> ${program}
        ${BEHAVIOUR_PYTHON} "${behaviour_work}/odd_file_names")
set_tests_properties(trace.behaviour.odd_file_names PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)

# More processes alive than the tracer may hold descriptors: a switch in the
# last one is still watched at its write.
add_test(NAME trace.behaviour.more_processes_than_descriptors
    COMMAND ${BASH} -c [=[ulimit -n 48 || exit 1
report="$3/report.json"
rm -rf "$3" && mkdir -p "$3" || exit 1
"$0" --json -o "$report" -- sh -c 'for i in $(seq 80); do sleep 2 & done; "$0" switch; wait' "$1" || exit 1
grep -q '"function": "behaviour_switch_ftz_on", [^}]*"on": \["FTZ"\], [^}]*"watched": true' "$report" ||
    { echo "the switch was not seen at its write:"; cat "$report"; exit 1; }]=]
        $<TARGET_FILE:flush_trace> ${program} unused "${behaviour_work}/more_processes_than_descriptors")
set_tests_properties(trace.behaviour.more_processes_than_descriptors PROPERTIES TIMEOUT 300)

# Under a tracer that follows children from birth (flush_trace itself, or
# strace -f): one line naming it, exit 125, and the command never runs.
add_test(NAME trace.behaviour.already_traced
    COMMAND ${BASH} -c [=[rm -rf "$1" && mkdir -p "$1" || exit 1
"$0" -o "$1/outer.txt" -- "$0" -o "$1/inner.txt" -- touch "$1/ran" 2>"$1/err.txt" &
outer=$!
wait $outer
status=$?
[[ $status == 125 ]] || { echo "status $status"; cat "$1/err.txt"; exit 1; }
[[ ! -e $1/ran ]] || { echo "the command ran"; exit 1; }
expected="flush_trace: cannot trace the command: ptrace was refused: it is traced already, by PID $outer (flush_trace)"
[[ $(cat "$1/err.txt") == "$expected" ]] || { echo "standard error:"; cat "$1/err.txt"; exit 1; }
[[ ! -s $1/inner.txt ]] || { echo "a report though nothing was traced:"; cat "$1/inner.txt"; exit 1; }]=]
        $<TARGET_FILE:flush_trace> "${behaviour_work}/already_traced")
# LeakSanitizer cannot work in the inner flush_trace, which is traced.
set_tests_properties(trace.behaviour.already_traced PROPERTIES TIMEOUT 120 ENVIRONMENT ASAN_OPTIONS=detect_leaks=0)

# -o naming the command's own standard output: the report comes after what
# the command wrote there, which stays whole, and what the caller writes
# next comes after the report.
add_test(NAME trace.behaviour.report_to_the_commands_output
    COMMAND ${BASH} -c [=[out="$1/out.txt"
rm -rf "$1" && mkdir -p "$1" || exit 1
{ echo before; "$0" -o /dev/stdout -- sh -c 'echo one; echo two'; echo after; } >"$out" || exit 1
expected=$'before\none\ntwo\nflush_trace: no change in 1 traced process\nafter'
[[ $(cat "$out") == "$expected" ]] || { echo "got:"; cat "$out"; exit 1; }]=]
        $<TARGET_FILE:flush_trace> "${behaviour_work}/report_to_the_commands_output")

# A command that cannot start: the shell's status and reason, no report of
# processes that never ran, and /bin/sh only for what a shell runs with it.
# One test per row of the table in the script; a row that cannot be set up
# here is skipped with its reason.
set(launch_exit_source ${CMAKE_CURRENT_BINARY_DIR}/behaviour_launch_exit.cpp)
file(WRITE ${launch_exit_source} "int main() { return 42; }\n")
add_executable(behaviour_missing_loader ${launch_exit_source}) # an ELF program whose loader is missing
target_link_options(behaviour_missing_loader PRIVATE LINKER:--dynamic-linker=/nonexistent/flush-trace-loader.so)
# A program the kernel refuses, unless a binfmt_misc handler runs it: AArch64,
# with no C library (exit(42) by system call).
find_program(AARCH64_GCC aarch64-linux-gnu-gcc)
set(aarch64_program "")
if(AARCH64_GCC)
    set(aarch64_source ${CMAKE_CURRENT_BINARY_DIR}/behaviour_aarch64_exit.c)
    file(WRITE ${aarch64_source}
        "void _start(void) {\n    __asm__ volatile(\"mov x0, #42\\n\\tmov x8, #93\\n\\tsvc #0\");\n    for (;;) {}\n}\n")
    set(aarch64_program ${CMAKE_CURRENT_BINARY_DIR}/behaviour_aarch64_exit.elf)
    add_custom_command(OUTPUT ${aarch64_program}
        COMMAND ${AARCH64_GCC} -static -nostdlib -O2 -o ${aarch64_program} ${aarch64_source}
        DEPENDS ${aarch64_source} VERBATIM)
    add_custom_target(behaviour_aarch64_exit ALL DEPENDS ${aarch64_program})
endif()
set(launch_rows foreign_binary elf_magic_only nul_in_first_line directory missing_interpreter missing_loader
    script_without_interpreter_line not_executable no_such_file symbolic_link_loop not_in_path)
foreach(row IN LISTS launch_rows)
    set(row_program "")
    if(row STREQUAL "foreign_binary")
        set(row_program "${aarch64_program}")
    elseif(row STREQUAL "missing_loader")
        set(row_program $<TARGET_FILE:behaviour_missing_loader>)
    endif()
    add_test(NAME trace.behaviour.launch_${row}
        COMMAND ${BASH} ${CMAKE_CURRENT_SOURCE_DIR}/trace_behaviour_launch_failures.sh $<TARGET_FILE:flush_trace>
            "${behaviour_work}/launch_${row}" "${BEHAVIOUR_PYTHON}" ${row} "${row_program}")
    set_tests_properties(trace.behaviour.launch_${row} PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
endforeach()
