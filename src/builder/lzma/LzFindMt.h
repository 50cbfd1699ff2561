/* The LZMA SDK encoder's threaded match finder (LzmaEnc.c built without _7ZIP_ST includes
   this file by this name; Debian's lzma-dev ships none).

   The SDK's own binary-tree match finder (LzFind.c) runs on a thread of its own, ahead of
   the encoder: it finds the matches of every position, in order, and hands them over in
   blocks through a small ring.  Finding the matches of a position the encoder later skips
   updates the tree exactly as skipping it would, so the encoder gets the very matches the
   single-thread finder gives it, and writes the same bytes.  Only the encoder's thread
   calls the functions below and the ones in the table MatchFinderMt_CreateVTable fills.

   The window of stream input moves (LzFind.c's MatchFinder_MoveBlock) only while the
   encoder has taken every block and waits for the next one, so no pointer it holds points
   into moved bytes; memory input (LzmaEnc_MemEncode) never moves. */
#ifndef TROV_LZ_FIND_MT_H
#define TROV_LZ_FIND_MT_H

#include "LzFind.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct
{
  /* The SDK's finder, set by the encoder after MatchFinderMt_Construct: its settings
     (tree mode, hash bytes, cut value, stream or memory input) and the memory its
     MatchFinder_Create allocates and MatchFinder_Free frees. */
  CMatchFinder *MatchFinder;
  /* The thread, the ring and the encoder's place in it; null until the first
     MatchFinderMt_Create. */
  void *run;
} CMatchFinderMt;

/* Sets every pointer to null except MatchFinder, which the caller sets; nothing runs. */
void MatchFinderMt_Construct(CMatchFinderMt *p);

/* Stops the thread if it runs and frees what MatchFinderMt_Create allocated beside the
   SDK's finder (which the caller frees with MatchFinder_Free).  Safe after Construct. */
void MatchFinderMt_Destruct(CMatchFinderMt *p, ISzAlloc *alloc);

/* Creates the SDK's finder with these arguments (as MatchFinder_Create) and the ring.
   Returns:
     SZ_OK
     SZ_ERROR_MEM - memory for the finder or the ring could not be allocated */
SRes MatchFinderMt_Create(CMatchFinderMt *p, UInt32 historySize, UInt32 keepAddBufferBefore,
    UInt32 matchMaxLen, UInt32 keepAddBufferAfter, ISzAlloc *alloc);

/* Fills the encoder's table with this finder's functions; their object is p.  Init starts
   the thread (or, where no thread can be started, finds each block on the encoder's
   thread when it is needed: the same matches, more slowly). */
void MatchFinderMt_CreateVTable(CMatchFinderMt *p, IMatchFinder *vTable);

/* Stops the thread: the encoder is done with this input (finished or failed).  A read
   error the thread met is left in the SDK finder's result, where the encoder looks. */
void MatchFinderMt_ReleaseStream(CMatchFinderMt *p);

#ifdef __cplusplus
}
#endif

#endif
