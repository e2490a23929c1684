// Worker threads of the native library: a group of threads started on one
// task, whose steps the caller's thread waits for and which it joins
// explicitly.
//
// The group is opaque and lives behind a pointer the caller keeps in its
// call record, so that no frame a longjmp may cross holds a thread object.
// The task functions must not call R and must not throw; they see the group,
// their own index and the caller's data, and whatever else they share they
// reach through that data (atomics for flags).
#ifndef BRANTOC_THREADS_H
#define BRANTOC_THREADS_H

#include <cstdint>

struct WorkerGroup;

typedef void (*WorkerTask)(void* data, WorkerGroup* group, int32_t k);

// Starts count threads, the k-th running task(data, group, k). Returns null
// when the threads cannot be had; the tasks that did start have then
// returned.
WorkerGroup* workers_start(int32_t count, WorkerTask task, void* data);
// A task has made one step (a block read and measured, say).
void workers_step(WorkerGroup* group);
// Waits until more than `seen` steps have been made in all, or every task
// has returned; returns the steps made, and sets *finished once every task
// has returned (the count is then final).
int64_t workers_wait(WorkerGroup* group, int64_t seen, bool* finished);
// Waits for every task to return, joins the threads, frees the group and
// sets the caller's reference to null; safe on null.
void workers_join(WorkerGroup** group);

#endif
