// Decoder blocks and their memory: every block a decoder takes is on its
// list, so one release returns all of it; the stream's pipeline rows are on
// a list of their own and only grow.
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "jpeg/decoder.h"
#include "jpeg/jpeg.h"

namespace tj {

// Hands out zero-filled blocks that are chained on a list, and builds decoder records, sample rows
// and pipeline rows from them. A decoder's sample rows hang on its own allocList, while the
// upsampled and output rows hang on the stream's pipeList, so resetting a decoder for its next
// strip leaves the pipeline rows in place. AddJpegDecoder must come first, and
// PreparePipelineBuffers needs the frame's sizes already set in proc->decoder.
void* AllocListed(ListedBlock** list, size_t bytes) {
    if (bytes > SIZE_MAX - sizeof(ListedBlock)) return nullptr;
    auto* block = static_cast<ListedBlock*>(std::calloc(1, sizeof(ListedBlock) + bytes));
    if (!block) return nullptr;
    block->next = *list;
    *list = block;
    // The caller gets the memory just past the link header, so this pointer must never go to free
    // itself.
    return block + 1;
}

void FreeListedAll(ListedBlock** list) {
    for (ListedBlock* b = *list; b;) {
        // The link lies inside the block about to be freed, so it is read first.
        ListedBlock* next = b->next;
        std::free(b);
        b = next;
    }
    *list = nullptr;
}

// Makes one pointer table over one contiguous store: with width 24, rows 0, 1 and 2 begin at bytes
// 0, 24 and 48. If only one of the two allocations succeeds, it stays on the list until that is
// released.
uint8_t** AllocSampleArray(ListedBlock** list, size_t width, uint32_t rows) {
    if (rows == 0 || width > SIZE_MAX / rows) return nullptr;
    auto** pointers = static_cast<uint8_t**>(AllocListed(list, rows * sizeof(uint8_t*)));
    auto* storage = static_cast<uint8_t*>(AllocListed(list, width * rows));
    if (!pointers || !storage) return nullptr;
    for (uint32_t r = 0; r < rows; ++r) pointers[r] = storage + r * width;
    return pointers;
}

Status AddJpegDecoder(FilterProc* proc, uint16_t kind) {
    auto* block = static_cast<JpegDecoder*>(std::calloc(1, sizeof(JpegDecoder)));
    if (!block) return Status::kNoMemory;
    // Only the table of pointers may move here, so addresses of existing decoders stay valid. If
    // it fails, the old table is untouched and proc is unchanged.
    auto** grown = static_cast<JpegDecoder**>(
        std::realloc(proc->decoders, (proc->decoderCount + 1ull) * sizeof(JpegDecoder*)));
    if (!grown) {
        std::free(block);
        return Status::kNoMemory;
    }
    block->kind = kind;
    proc->decoders = grown;
    proc->decoders[proc->decoderCount++] = block;
    proc->currentDecoder = static_cast<int32_t>(proc->decoderCount - 1);
    proc->decoder = block;
    return Status::kOk;
}

// Empties the decoder but leaves the record itself to the caller. The comment positions, ICC
// chunks and components are not on allocList, so each is freed by itself.
void ReleaseJpegDecoder(JpegDecoder* d) {
    if (!d) return;
    std::free(d->commentPositions);
    d->commentPositions = nullptr;
    d->commentCount = 0;
    std::free(d->iccChunks);
    d->iccChunks = nullptr;
    d->iccChunkCount = 0;
    d->iccTooMany = false;
    FreeListedAll(&d->allocList);
    std::free(d->components);
    d->components = nullptr;
}

// Only kind survives, so StartStrip sets stripIndex after this call, not before.
void ResetJpegDecoder(JpegDecoder* d) {
    const uint16_t kind = d->kind;
    ReleaseJpegDecoder(d);
    std::memset(d, 0, sizeof *d);
    d->kind = kind;
}

JpegDecoder* CurrentDecoder(const FilterProc* proc) {
    if (proc->currentDecoder < 0 ||
        static_cast<uint32_t>(proc->currentDecoder) >= proc->decoderCount)
        return nullptr;
    return proc->decoders[proc->currentDecoder];
}

void ReleaseJpegStream(FilterProc* proc) {
    for (uint32_t i = 0; i < proc->decoderCount; ++i) {
        ReleaseJpegDecoder(proc->decoders[i]);
        std::free(proc->decoders[i]);
    }
    std::free(proc->decoders);
    proc->decoders = nullptr;
    proc->decoderCount = 0;
    proc->decoder = nullptr;
    // With -1 here CurrentDecoder returns null.
    proc->currentDecoder = -1;
    FreeListedAll(&proc->pipeList);
    std::memset(proc->upsampledRows, 0, sizeof proc->upsampledRows);
    proc->outputRows = nullptr;
    proc->upsampledWidth = proc->upsampledLines = proc->outputWidth = proc->outputLines = 0;
}

bool PreparePipelineBuffers(FilterProc* proc) {
    const JpegDecoder* d = proc->decoder;
    const uint32_t unit = 8u * static_cast<uint32_t>(d->maxHSamp);
    // Rounds up to whole MCUs: 100 pixels with maxHSamp 2 give a unit of 16 and a width of 112.
    uint32_t width = (static_cast<uint32_t>(d->imageWidth) + unit - 1) / unit * unit;
    // Full-size rows hold every component's padded row widened.
    for (int i = 0; i < d->scanComponentCount; ++i) {
        const ComponentInfo& c = *d->scanComponents[i];
        const uint32_t w =
            static_cast<uint32_t>(c.paddedWidth) * static_cast<uint32_t>(d->maxHSamp / c.hSamp);
        if (w > width) width = w;
    }
    const uint32_t lines = static_cast<uint32_t>(d->rowsPerImcuRow);
    const uint32_t outWidth = width * static_cast<uint32_t>(d->outputComponents);
    if (proc->outputRows && width <= proc->upsampledWidth && lines <= proc->upsampledLines &&
        outWidth <= proc->outputWidth && lines <= proc->outputLines)
        return true;
    // Both grow together: the new sizes are the largest either image needed.
    const uint32_t newWidth = width > proc->upsampledWidth ? width : proc->upsampledWidth;
    // Each size grows separately: rows held at 112 x 16 and needed at 96 x 32 become 112 x 32.
    const uint32_t newLines = lines > proc->upsampledLines ? lines : proc->upsampledLines;
    const uint32_t newOut = outWidth > proc->outputWidth ? outWidth : proc->outputWidth;
    // The old rows and their contents go before the new ones are taken. The sizes stay zero until
    // every allocation has succeeded, so a later call after a failure allocates again.
    FreeListedAll(&proc->pipeList);
    std::memset(proc->upsampledRows, 0, sizeof proc->upsampledRows);
    proc->outputRows = nullptr;
    proc->upsampledWidth = proc->upsampledLines = proc->outputWidth = proc->outputLines = 0;
    for (auto& rows : proc->upsampledRows) {
        rows = AllocSampleArray(&proc->pipeList, newWidth, newLines);
        if (!rows) return false;
    }
    proc->outputRows = AllocSampleArray(&proc->pipeList, newOut, newLines);
    if (!proc->outputRows) return false;
    proc->upsampledWidth = newWidth;
    proc->upsampledLines = proc->outputLines = newLines;
    proc->outputWidth = newOut;
    return true;
}

bool PrepareSampleRows(JpegDecoder* d) {
    // Interpolating down holds three iMCU rows of samples (decoder.h).
    const int sets = d->contextRows ? 3 : 1;
    std::memset(d->contextSets, 0, sizeof d->contextSets);
    size_t widest = 0;
    for (int i = 0; i < d->scanComponentCount; ++i) {
        const ComponentInfo& c = *d->scanComponents[i];
        for (int k = 0; k < sets; ++k) {
            d->contextSets[k][i] =
                AllocSampleArray(&d->allocList, static_cast<size_t>(c.paddedWidth), 8u * c.vSamp);
            if (!d->contextSets[k][i]) return false;
        }
        d->sampleRows[i] = d->contextSets[0][i];
        widest = std::max(widest, static_cast<size_t>(c.widthInSamples));
    }
    d->smoothSums = nullptr;
    if (d->smoothChroma) {
        d->smoothSums =
            static_cast<uint16_t*>(AllocListed(&d->allocList, (widest + 1) * sizeof(uint16_t)));
        if (!d->smoothSums) return false;
    }
    return true;
}

} // namespace tj
