// What the router and the supervisor thread take from their queues. Any process may write
// the router's queue, and a process may open the supervisor's, so every element is checked
// here before a byte it names is used: the element against the pool, the writer's process
// (which the queue records, whatever the block says) against the block's claims, and every
// address and length against the shared memory mapped in this process. Callers of the router
// and the supervisor thread only; they read the pool without its mutex.
#pragma once
#include <cstdint>
#include "runtime/cprb.h"
#include "runtime/infopool.h"

// The allocated element of the pool a queue entry names; null for any other address.
RequestElement* queuedElement(InfoPool* pool, uint32_t address);

// True when [address, address + length) lies in shared memory this process has mapped
// (writable too when asked); length 0 is always true.
bool areaMapped(uint32_t address, uint32_t length, bool writable);

// The block at the head of a one-way message of size bytes, when the message is mapped here
// read and write, begins its segment (which is none of the platform's own) and holds the
// block with its parameter and data; null otherwise.
CprbImage* queuedOneWay(uint32_t message, uint32_t size);

// Whether writer (a platform process id) may have written the block: 0, or the code to
// refuse it with. Only a communication server of this workstation, or this process, speaks
// for another workstation (as origin, or in a workstation notice); an "IS" registers only
// the process that wrote it.
uint32_t writerClaims(const InfoPool* pool, const CprbImage& block, uint32_t writer);

// Notes that the request in element is given to process (its server, or the communication
// server that carries it), before it is written into that process's queue.
void noteGiven(const RequestElement* element, uint32_t process);

// True when writer may answer the request in element on the router's queue: this process;
// the process the request was given to (noteGiven); once that process has ended, whoever
// met its end and completed the request; for a request given to nobody, a communication
// server that is its requester (a re-issue it could not send).
bool replyWriter(const InfoPool* pool, const RequestElement& element, uint32_t writer);

// True when a request entry on the router's queue is not the element's request to deliver:
// an entry its writer (the requester) left from the request the element held before, whose
// message is not the element's now; or a second entry of the request in the element, once
// given to a process that lives, from a writer other than that process (which may send it
// on) or this one.
bool staleRequest(const RequestElement& element, uint32_t message, uint32_t writer);

// True when the supervisor's queue element came from this process (its router): nothing
// else writes that queue.
bool writtenHere(uint32_t writer);

// Lets go of a one-way message taken from a queue. Its writer may have queued it twice on
// one give, so that the other thread of this process let go of it first: that is logged,
// not fatal.
void releaseQueued(uint32_t message);

// Posts a requester's element event; an event handle that is no event (the element is
// shared memory any process can write) is logged and the element left alone.
void postRequester(RequestElement& element);
