// A stand-in for the desktop window's side of the bridge, installed into the page before any of its scripts
// run (page.addInitScript(installFakeBridge, config)). It answers the page's calls the way the backend does:
// the same records, the same error texts, the same "pipeline-progress" events in the same order, and
// cancellation through cancel_job. Every call is recorded so that a test can check what the page asked for.
//
// This function is serialised into the page: it must not use anything from its surrounding module.
// The harness fills `config` (see harness.mjs: bridgeConfig) with the strength record, the recorded pipeline
// reports and the preview images.
export function installFakeBridge(config) {
  const CANCELED_TEXT = 'Processing canceled by user.';
  const BATCH_LIMIT = 150;
  const FLAVORS = {
    ultraHdr: 'ultraHdr', UltraHdr: 'ultraHdr',
    webHdr: 'webHdr', WebHdr: 'webHdr',
    appleFriendly: 'appleFriendly', AppleFriendly: 'appleFriendly',
    appleNative: 'appleNative', AppleNative: 'appleNative',
  };
  const MODES = {
    separateFolder: 'separateFolder', SeparateFolder: 'separateFolder',
    alongsideOriginals: 'alongsideOriginals', AlongsideOriginals: 'alongsideOriginals',
  };
  const RAW_SOURCES = ['appleRaw', 'libraw'];
  const SUFFIXES = { ultraHdr: '_ultraHDR', webHdr: '_web', appleFriendly: '_applefriendly', appleNative: '_applenative' };
  const PIPELINE_FLAVORS = { ultraHdr: 'ultrahdr', webHdr: 'web-hdr', appleFriendly: 'apple-friendly', appleNative: 'apple-native' };
  // The progress lines the pipeline relays for a successful run, by flavor, in their order.
  const STAGES = {
    ultrahdr: [
      ['decode_started', 'Decoding RAW to linear RGB.'],
      ['normalization_done', 'Exposure normalization resolved against the SOOC JPEG.'],
      ['hdr_raw_written', 'Linear HDR payload written for libultrahdr.'],
      ['jpeg_stripped', 'Temporary JPEG copy stripped for libultrahdr compatibility.'],
      ['encode_started', 'HDR gain-map encoding started.'],
      ['metadata_reinjected', 'SOOC metadata reinjected into the HDR JPEG.'],
      ['validation_passed', 'HDR output validation passed.'],
    ],
    'web-hdr': [
      ['decode_started', 'Decoding RAW to linear RGB.'],
      ['normalization_done', 'Exposure normalization resolved against the SOOC JPEG.'],
      ['web_base_prepared', 'Web HDR base JPEG prepared (2048x1365, quality 84).'],
      ['hdr_raw_written', 'Linear HDR payload written for libultrahdr.'],
      ['encode_started', 'HDR gain-map encoding started.'],
      ['metadata_reinjected', 'SOOC metadata reinjected into the HDR JPEG.'],
      ['validation_passed', 'HDR output validation passed.'],
    ],
  };

  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const timing = () => ({
    eventIntervalMs: 15,
    eventsPerPair: null,
    pauseMs: 40,
    queuedDelayMs: 5,
    cancelLatencyMs: 30,
    scanDelayMs: 0,
    updateDelayMs: 30,
    ...(config.timing || {}),
  });

  const fake = {
    calls: [],
    events: [],
    holding: null,
    released: false,
    jobs: new Map(),
    callsOf(command) {
      return this.calls.filter((call) => call.command === command);
    },
    // Changes the configuration from a test while the page runs (e.g. the update answer).
    configure(partial) {
      Object.assign(config, partial);
    },
    // Lets a held pair go on.
    release() {
      fake.released = true;
      for (const job of fake.jobs.values()) for (const wake of [...job.wakers]) wake();
    },
  };

  class InvalidArgs extends Error {}

  function invalidArgs(key, command, error) {
    return new InvalidArgs(`invalid args \`${key}\` for command \`${command}\`: ${error}`);
  }

  function describe(value) {
    if (value === null) return 'null';
    if (Array.isArray(value)) return 'sequence';
    if (typeof value === 'object') return 'map';
    if (typeof value === 'string') return `string "${value}"`;
    if (typeof value === 'number') return `${Number.isInteger(value) ? 'integer' : 'floating point'} \`${value}\``;
    return `${typeof value} \`${value}\``;
  }

  const TYPE_CHECKS = {
    string: [(v) => typeof v === 'string', 'a string'],
    boolean: [(v) => typeof v === 'boolean', 'a boolean'],
    number: [(v) => typeof v === 'number', 'a number'],
    array: [(v) => Array.isArray(v), 'a sequence'],
    object: [(v) => v !== null && typeof v === 'object' && !Array.isArray(v), 'a map'],
  };

  function requireArg(command, args, key, type, optional = false) {
    const value = args[key];
    if (value === undefined || value === null) {
      if (optional) return undefined;
      throw invalidArgs(key, command, `missing required key \`${key}\``);
    }
    const [check, expected] = TYPE_CHECKS[type];
    if (!check(value)) throw invalidArgs(key, command, `invalid type: ${describe(value)}, expected ${expected}`);
    return value;
  }

  // ProcessOptions as the backend reads them: every member optional, enums in their accepted forms only.
  function readOptions(command, raw) {
    if (raw === undefined || raw === null) return {};
    const fields = {
      strength: 'number', appleGainBoostEv: 'number', outputDir: 'string', outputMode: 'string',
      outputFlavor: 'string', alongsideSuffix: 'string', skipExisting: 'boolean', jobId: 'string', rawSource: 'string',
    };
    const options = {};
    for (const [key, type] of Object.entries(fields)) {
      const value = raw[key];
      if (value === undefined || value === null) continue;
      if (!TYPE_CHECKS[type][0](value)) {
        throw invalidArgs('options', command, `field \`${key}\`: invalid type: ${describe(value)}, expected ${TYPE_CHECKS[type][1]}`);
      }
      options[key] = value;
    }
    const enumCheck = (key, table) => {
      if (options[key] === undefined) return;
      if (!(options[key] in table)) {
        throw invalidArgs('options', command,
          `field \`${key}\`: unknown variant \`${options[key]}\`, expected one of ${Object.keys(table).map((v) => `\`${v}\``).join(', ')}`);
      }
      options[key] = table[options[key]];
    };
    enumCheck('outputMode', MODES);
    enumCheck('outputFlavor', FLAVORS);
    enumCheck('rawSource', Object.fromEntries(RAW_SOURCES.map((v) => [v, v])));
    return options;
  }

  const parentOf = (path) => (path.lastIndexOf('/') > 0 ? path.slice(0, path.lastIndexOf('/')) : path.startsWith('/') ? '/' : '.');
  const nameOf = (path) => path.slice(path.lastIndexOf('/') + 1);
  const stemOf = (path) => {
    const name = nameOf(path);
    const dot = name.lastIndexOf('.');
    return dot > 0 ? name.slice(0, dot) : name;
  };
  const extensionOf = (path) => {
    const name = nameOf(path);
    const dot = name.lastIndexOf('.');
    return dot > 0 ? name.slice(dot + 1) : '';
  };

  function outputPath(pair, options) {
    const flavor = options.outputFlavor || 'ultraHdr';
    const stem = stemOf(pair.jpeg);
    if (!stem) throw new Error(`Could not derive a JPEG stem from ${pair.jpeg}`);
    const suffix = SUFFIXES[flavor];
    const base = stem.endsWith(suffix) ? stem : stem + suffix;
    const fileName = `${base}.${extensionOf(pair.jpeg) || 'jpg'}`;
    const folder = options.outputMode === 'alongsideOriginals'
      ? parentOf(pair.jpeg)
      : options.outputDir !== undefined ? options.outputDir : `${parentOf(pair.dng)}/UltraHDR Output`;
    const out = `${folder}/${fileName}`;
    if (out === pair.jpeg) throw new Error('Output path resolves to the original JPEG. Overwriting originals is not allowed.');
    return out;
  }

  function ensureFlavorSupported(options) {
    // No macOS version can be read here, so the Apple Native flavor is refused, as on an unsupported host.
    if (options.outputFlavor === 'appleNative') throw new Error('Apple Native export requires macOS 15 or later.');
  }

  function makeReport(pair, options, out) {
    const flavor = PIPELINE_FLAVORS[options.outputFlavor || 'ultraHdr'];
    const template = (config.reports && (config.reports[flavor] || config.reports.ultrahdr)) || {};
    const report = clone(template);
    report.output_flavor = flavor;
    report.dng_path = pair.dng;
    report.jpg_path = pair.jpeg;
    report.output_jpg_path = out;
    report.result_jpg_path = out;
    if (options.strength !== undefined) {
      report.strength = options.strength;
      const preset = (config.strengthConfig?.presets || []).find((p) => Math.abs(p.strength - options.strength) < 1e-9);
      report.profile_name = preset ? preset.label.toLowerCase() : 'custom';
    }
    const warnings = config.warnings && config.warnings[pair.stem];
    if (warnings) report.warnings = clone(warnings);
    return report;
  }

  function emit(emitter, stage, status, message, extra = {}) {
    const payload = {
      jobId: emitter.jobId,
      stem: emitter.stem,
      dngPath: emitter.dng,
      jpegPath: emitter.jpeg,
      index: emitter.index,
      total: emitter.total,
      stage,
      status,
      message,
      resultJpgPath: extra.resultJpgPath ?? null,
      warnings: extra.warnings ?? [],
      error: extra.error ?? null,
      report: extra.report ?? null,
    };
    fake.events.push({ ...payload, at: performance.now() });
    const deliver = window.__glintrove_emit;
    if (typeof deliver === 'function') deliver('pipeline-progress', clone(payload));
  }

  const emitQueued = (e) => emit(e, 'queued', 'Pending', 'Queued for processing.');
  const emitCanceled = (e) => emit(e, 'canceled', 'Canceled', 'Processing canceled.');
  const emitFailed = (e, text) => emit(e, 'failed', 'Error', 'Pipeline failed.', { error: text });
  function emitCompleted(e, report) {
    const warnings = Array.isArray(report.warnings) ? report.warnings.filter((w) => typeof w === 'string') : [];
    emit(e, 'completed', warnings.length ? 'Warning' : 'Done', warnings.length ? 'Completed with warnings.' : 'HDR JPEG written.', {
      resultJpgPath: typeof report.result_jpg_path === 'string' ? report.result_jpg_path : null,
      warnings,
      report: clone(report),
    });
    return warnings.length ? 'Warning' : 'Done';
  }

  function registerJob(jobId) {
    const job = { id: jobId, cancelled: false, wakers: new Set() };
    fake.jobs.set(jobId, job);
    return job;
  }

  function clearJob(job) {
    if (fake.jobs.get(job.id) === job) fake.jobs.delete(job.id);
  }

  // Waits ms, or less when the job is cancelled (or a held pair is released) meanwhile.
  function pause(ms, job) {
    return new Promise((resolve) => {
      const done = () => {
        clearTimeout(timer);
        job.wakers.delete(done);
        resolve();
      };
      const timer = setTimeout(done, ms);
      job.wakers.add(done);
    });
  }

  // One pipeline run: the relayed progress events, then the report, a failure text, or the cancelled-run text.
  async function runPipeline(job, emitter, pair, options, out) {
    const t = timing();
    const flavor = PIPELINE_FLAVORS[options.outputFlavor || 'ultraHdr'];
    const stages = STAGES[flavor] || STAGES.ultrahdr;
    // A failure is configured by the pair's RAW path or, for every pair of that name, by its stem.
    const failures = config.failures || {};
    const failure = Object.prototype.hasOwnProperty.call(failures, pair.dng) ? failures[pair.dng] : failures[pair.stem];
    const count = failure ? 1 : t.eventsPerPair || stages.length;
    const cancelled = async () => {
      if (!job.cancelled) return false;
      await new Promise((resolve) => setTimeout(resolve, t.cancelLatencyMs));
      return true;
    };
    for (let i = 0; i < count; i += 1) {
      await pause(t.eventIntervalMs, job);
      if (await cancelled()) throw new Error(CANCELED_TEXT);
      const [stage, message] = stages[Math.floor((i * stages.length) / count)];
      emit(emitter, stage, 'Processing', message);
      const hold = config.hold;
      if (hold && hold.stem === pair.stem && hold.stage === stage && !fake.released) {
        fake.holding = { jobId: job.id, stem: pair.stem, stage };
        while (!job.cancelled && !fake.released) await pause(1000, job);
        fake.holding = null;
      }
    }
    await pause(t.eventIntervalMs, job);
    if (await cancelled()) throw new Error(CANCELED_TEXT);
    if (failure) throw new Error(failure);
    return makeReport(pair, options, out);
  }

  async function processPair(args) {
    const dngPath = requireArg('process_pair', args, 'dngPath', 'string');
    const jpegPath = requireArg('process_pair', args, 'jpegPath', 'string');
    const options = readOptions('process_pair', requireArg('process_pair', args, 'options', 'object', true));
    const jobId = options.jobId || `job-${Date.now()}`;
    options.jobId = jobId;
    const stem = stemOf(dngPath);
    if (!stem) throw new Error(`Could not derive a file stem from ${dngPath}`);
    const pair = { stem, dng: dngPath, jpeg: jpegPath };
    ensureFlavorSupported(options);
    const job = registerJob(jobId);
    let out;
    try {
      out = outputPath(pair, options);
    } catch (error) {
      clearJob(job);
      throw error;
    }
    const emitter = { jobId, stem, dng: dngPath, jpeg: jpegPath, index: 1, total: 1 };
    await new Promise((resolve) => setTimeout(resolve, timing().queuedDelayMs));
    emitQueued(emitter);
    try {
      const report = await runPipeline(job, emitter, pair, options, out);
      emitCompleted(emitter, report);
      return { jobId, report };
    } catch (error) {
      if (error.message === CANCELED_TEXT) emitCanceled(emitter);
      else emitFailed(emitter, error.message);
      throw error;
    } finally {
      clearJob(job);
    }
  }

  async function processBatch(args) {
    const rawPairs = requireArg('process_batch', args, 'pairs', 'array');
    const pairs = rawPairs.map((raw, i) => {
      if (raw === null || typeof raw !== 'object' || Array.isArray(raw)) {
        throw invalidArgs('pairs', 'process_batch', `item ${i}: invalid type: ${describe(raw)}, expected a map`);
      }
      for (const key of ['stem', 'dng', 'jpeg']) {
        if (typeof raw[key] !== 'string') {
          throw invalidArgs('pairs', 'process_batch', `item ${i}: field \`${key}\`: ${raw[key] === undefined ? `missing required key \`${key}\`` : `invalid type: ${describe(raw[key])}, expected a string`}`);
        }
      }
      return { stem: raw.stem, dng: raw.dng, jpeg: raw.jpeg };
    });
    const options = readOptions('process_batch', requireArg('process_batch', args, 'options', 'object', true));
    const total = pairs.length;
    if (total > BATCH_LIMIT) {
      throw new Error(`Batch limit is ${BATCH_LIMIT} matched pairs. Split the folder into smaller batches, or process selected pairs individually.`);
    }
    const jobId = options.jobId || `job-${Date.now()}`;
    options.jobId = jobId;
    ensureFlavorSupported(options);
    const outputs = pairs.map((pair) => outputPath(pair, options));
    const job = registerJob(jobId);
    const t = timing();
    const results = [];
    const counts = { succeeded: 0, failed: 0, skipped: 0, canceled: 0 };
    const existing = new Set(config.existing || []);
    const emitterOf = (i) => ({ jobId, stem: pairs[i].stem, dng: pairs[i].dng, jpeg: pairs[i].jpeg, index: i + 1, total });
    const cancelRest = (from) => {
      for (let k = from; k < total; k += 1) {
        emitCanceled(emitterOf(k));
        results.push({ stem: pairs[k].stem, status: 'Canceled', report: null, error: null });
      }
    };
    try {
      for (let i = 0; i < total; i += 1) {
        if (job.cancelled) {
          cancelRest(i);
          counts.canceled = total - i;
          break;
        }
        const pair = pairs[i];
        const emitter = emitterOf(i);
        await new Promise((resolve) => setTimeout(resolve, t.queuedDelayMs));
        emitQueued(emitter);
        if (options.skipExisting === true && existing.has(pair.stem)) {
          emit(emitter, 'skipped_existing', 'Info',
            'Skipped because the existing output already matches the selected HDR flavor.', { resultJpgPath: outputs[i] });
          results.push({ stem: pair.stem, status: 'Info', report: null, error: null });
          counts.skipped += 1;
          continue;
        }
        try {
          const report = await runPipeline(job, emitter, pair, options, outputs[i]);
          const status = emitCompleted(emitter, report);
          results.push({ stem: pair.stem, status, report, error: null });
          counts.succeeded += 1;
        } catch (error) {
          if (error.message === CANCELED_TEXT) {
            emitCanceled(emitter);
            results.push({ stem: pair.stem, status: 'Canceled', report: null, error: null });
            cancelRest(i + 1);
            counts.canceled = total - i;
            break;
          }
          emitFailed(emitter, error.message);
          results.push({ stem: pair.stem, status: 'Error', report: null, error: error.message });
          counts.failed += 1;
        }
        if (i + 1 < total) await pause(t.pauseMs, job);
      }
    } finally {
      clearJob(job);
    }
    return { jobId, total, ...counts, results };
  }

  function scanFolder(args) {
    const path = requireArg('scan_folder', args, 'path', 'string');
    const folder = config.folders && Object.prototype.hasOwnProperty.call(config.folders, path) ? config.folders[path] : null;
    if (!path || !folder) throw new Error(`Folder not found: ${path}`);
    const rawExt = folder.rawExt || '.dng';
    const jpegExt = folder.jpegExt || '.jpg';
    // Each pair's place below the folder without its extension: a stem, or a subfolder path such as
    // "day1/DSCF0001" (`files`), so that one scan may hold several pairs of one stem.
    const places = folder.files
      ? [...folder.files]
      : folder.stems
        ? [...folder.stems]
        : Array.from({ length: folder.count || 0 }, (_, i) => `${folder.prefix || 'DSC_'}${String(i + 1).padStart(4, '0')}`);
    const pairs = places.map((place) => ({ stem: nameOf(place), dng: `${path}/${place}${rawExt}`, jpeg: `${path}/${place}${jpegExt}`, status: 'Pending' }));
    // Sorted by the stem's bytes, as the backend sorts them (upper case before lower case), pairs of one
    // stem in the order of their paths.
    const byBytes = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
    pairs.sort((a, b) => byBytes(a.stem, b.stem) || byBytes(a.dng, b.dng));
    return {
      folderPath: path,
      pairs,
      unmatchedDngs: [...(folder.unmatchedDngs || [])].sort(),
      unmatchedJpegs: [...(folder.unmatchedJpegs || [])].sort(),
    };
  }

  function cancelJob(args) {
    const jobId = requireArg('cancel_job', args, 'jobId', 'string');
    const job = fake.jobs.get(jobId);
    if (!job) return false;
    job.cancelled = true;
    for (const wake of [...job.wakers]) wake();
    return true;
  }

  async function checkForUpdates() {
    await new Promise((resolve) => setTimeout(resolve, timing().updateDelayMs));
    const update = config.update || {};
    if (update.error) throw new Error(update.error);
    return clone(update.result || {
      currentVersion: '1.3.4', latestVersion: '1.3.4', updateAvailable: false,
      publishedAt: null, downloadUrl: null, releaseNotes: [],
    });
  }

  function outputPreview(args) {
    requireArg('output_preview', args, 'path', 'string');
    const preview = config.preview || {};
    if (preview.error) throw new Error(preview.error);
    return { primary: preview.primary, gainMap: preview.gainMap };
  }

  function openUrl(args) {
    const url = requireArg('plugin:opener|open_url', args, 'url', 'string');
    let parsed = null;
    try {
      parsed = new URL(url);
    } catch {
      // refused below
    }
    if (!parsed || parsed.protocol !== 'https:' || !parsed.hostname) throw new Error(`Not allowed to open ${url}`);
    return null;
  }

  function pickFolder(args) {
    requireArg('plugin:dialog|open', args, 'title', 'string');
    const answers = config.dialogAnswers || [];
    return answers.length ? answers.shift() : null;
  }

  const HANDLERS = {
    scan_folder: scanFolder,
    process_pair: processPair,
    process_batch: processBatch,
    cancel_job: cancelJob,
    strength_config: () => clone(config.strengthConfig),
    output_flavor_support: () => ({
      appleNativeHostSupported: false, appleNativeHelperFound: false, appleNativeInspectReady: false,
      appleNativeWriteReady: false, appleNativeReason: 'Apple Native export requires macOS 15 or later.',
      appleNativeHelperVersion: null, appleNativeHelperPath: null, macosVersion: null,
    }),
    check_for_updates: checkForUpdates,
    output_preview: outputPreview,
    'plugin:dialog|open': pickFolder,
    'plugin:opener|open_url': openUrl,
    'plugin:opener|reveal_item_in_dir': (args) => {
      requireArg('plugin:opener|reveal_item_in_dir', args, 'path', 'string');
      return null;
    },
  };

  async function handle(message) {
    const command = message && message.command;
    const args = message && message.args !== undefined ? message.args : null;
    fake.calls.push({ command, args: clone(args), at: performance.now() });
    const handler = HANDLERS[command];
    if (!handler) throw new Error(`unknown command \`${command}\``);
    if (args !== null && (typeof args !== 'object' || Array.isArray(args))) {
      throw new Error(`invalid args for command \`${command}\`: invalid type: ${describe(args)}, expected a map`);
    }
    if (command === 'scan_folder' && timing().scanDelayMs > 0) {
      await new Promise((resolve) => setTimeout(resolve, timing().scanDelayMs));
    }
    // The window answers with a fresh value parsed from JSON, never with an object the backend still holds.
    return clone(await handler(args || {}));
  }

  window.__fakeBridge = fake;
  window.webkit = {
    messageHandlers: {
      glintrove: {
        postMessage(message) {
          return handle(message).then(
            (value) => (value === undefined ? null : value),
            (error) => Promise.reject(new Error(error instanceof Error ? error.message : String(error))),
          );
        },
      },
    },
  };
}
