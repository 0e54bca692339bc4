// SPDX-License-Identifier: Apache-2.0
// clang's thread-safety analysis (-Wthread-safety), prefixed so that the
// macros never collide with a host's; empty with other compilers.
#ifndef VEK_SRC_PLATFORM_ANNOTATIONS_H_
#define VEK_SRC_PLATFORM_ANNOTATIONS_H_

#if defined(__clang__)
#define VEK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VEK_THREAD_ANNOTATION(x)
#endif
#define VEK_CAPABILITY(name) VEK_THREAD_ANNOTATION(capability(name))
#define VEK_SCOPED_CAPABILITY VEK_THREAD_ANNOTATION(scoped_lockable)
#define VEK_GUARDED_BY(lock) VEK_THREAD_ANNOTATION(guarded_by(lock))
#define VEK_PT_GUARDED_BY(lock) VEK_THREAD_ANNOTATION(pt_guarded_by(lock))
#define VEK_REQUIRES(...) \
  VEK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VEK_ACQUIRE(...) VEK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VEK_RELEASE(...) VEK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VEK_EXCLUDES(...) VEK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

#endif  // VEK_SRC_PLATFORM_ANNOTATIONS_H_
