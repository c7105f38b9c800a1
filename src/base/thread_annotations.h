// Clang's thread-safety attributes, so that lock rules are checked by the compiler instead of
// living only in comments. Clang builds compile with -Wthread-safety as an error (CMakeLists.txt);
// with other compilers the macros expand to nothing.
//
// - GUARDED_BY(mu): the member is read or written only while mu is held.
// - REQUIRES(mu): the caller holds mu; EXCLUDES(mu): the caller does not (the function takes it).
// - ACQUIRED_BEFORE / ACQUIRED_AFTER: the lock order (checked with -Wthread-safety-beta).
// - CAPABILITY / SCOPED_CAPABILITY: a lock type / a guard that holds a lock for its scope.
#pragma once

#if defined(__clang__)
#define VESTRION_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VESTRION_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VESTRION_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VESTRION_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VESTRION_THREAD_ANNOTATION(guarded_by(x))
#define ACQUIRED_BEFORE(...) VESTRION_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VESTRION_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VESTRION_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VESTRION_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VESTRION_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VESTRION_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VESTRION_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// Only for the few functions whose locking the analysis cannot follow; each says why.
#define NO_THREAD_SAFETY_ANALYSIS VESTRION_THREAD_ANNOTATION(no_thread_safety_analysis)
