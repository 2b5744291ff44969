// Previews of the kinds the preview commands prepare: 3D models (the GLB
// conversion in the 3D viewer, or its picture where the window has no
// WebGL), CAD drawings (views rendered by the CAD commands, zoomed with the
// wheel), electronics (the full-size picture of a board, schematic or
// Gerber job), video (its poster and the converted proxy played) and audio
// (its waveform and a player). A committed version is previewed from a copy
// the media extraction makes of it (its picture where none can be made); a
// changed drawing is compared with its committed version. Failures are said
// in words.
import { invoke, listen } from "./ipc.js";
import { inWords } from "./words.js";
import { requestThumbnails, showThumbnail, pictureUrl } from "./thumbnails.js";
import { showModel, webglAvailable } from "./viewer3d.js";

const MODELS = ["glb", "gltf", "obj", "fbx", "stl", "ply", "dae", "3ds", "3mf", "usd", "usda", "usdc", "usdz", "step", "stp", "iges", "abc"];
const DRAWINGS = ["dxf", "dwg"];
const GERBER = ["gbr", "ger", "pho", "art", "gtl", "gbl", "gts", "gbs", "gto", "gbo", "gtp", "gbp", "gko", "drl", "xln", "exc", "gbrjob"];
const ELECTRONICS = ["kicad_pcb", "kicad_sch", "sch", "schdoc", ...GERBER];
const VIDEOS = ["mp4", "mov", "webm", "avi", "mkv", "ogv", "m4v", "mpg", "mpeg", "wmv"];
const SOUNDS = ["wav", "mp3", "flac", "ogg", "oga", "m4a", "aiff", "aif", "aac"];

function extension(path) {
  const name = path.split("/").pop();
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
}

// "model", "drawing", "electronics", "video", "audio" or null.
export function mediaKind(path) {
  const ext = extension(path);
  if (MODELS.includes(ext)) return "model";
  if (DRAWINGS.includes(ext)) return "drawing";
  if (ELECTRONICS.includes(ext) || /^(gm|g|gp)([1-9]|1[0-6])$/.test(ext)) return "electronics";
  if (VIDEOS.includes(ext)) return "video";
  if (SOUNDS.includes(ext)) return "audio";
  return null;
}

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

function note(parent, text) {
  const p = el("p", "preview-note", text);
  parent.append(p);
  return p;
}

// The file on disk: the working copy's, or a committed version extracted
// into the program's media folder.
const absolute = (project, file) => file.absPath || `${project.path}/${file.path}`;
const keyOf = (file) => file.thumbnail_key || (file.rev ? `ver:${file.rev}|${file.path}` : null);

// The version's full-size picture from the thumbnail commands; resolves
// with whether one was shown.
function picture(parent, project, file, label) {
  const img = el("img", "preview-image preview-picture");
  img.alt = label || file.path;
  img.hidden = true;
  parent.append(img);
  const key = keyOf(file);
  if (!key) return Promise.resolve(false);
  return new Promise((resolve, reject) => {
    requestThumbnails(project.id, "preview", [{
      key,
      rel_path: file.path,
      fetch_rev: file.rev,
      onAnswer: (answer) => {
        showThumbnail(img, answer);
        if (answer.error) note(parent, `No picture of this version: ${inWords(answer.error)}`);
        resolve(Boolean(answer.path));
      },
    }], true).catch(reject);
  });
}

// The thing a new preview replaces: a running conversion is cancelled.
let running = null;
export function cancelMediaPreview() {
  if (!running) return;
  const { command, requestId } = running;
  running = null;
  invoke(command, { requestId }).catch(() => {});
}

async function modelPreview(box, project, file) {
  box.dataset.state = "preparing";
  const status = note(box, "Preparing the 3D view…");
  let converted;
  if (extension(file.path) === "glb") {
    // Already what the viewer reads.
    converted = { glb_path: absolute(project, file) };
  } else {
    const requestId = crypto.randomUUID();
    running = { command: "three_d_cancel", requestId };
    const STAGES = { reading: "Reading the model", building: "Building the 3D view", writing: "Writing the 3D view" };
    const stop = await listen("three_d:progress", ({ payload }) => {
      if (!payload || payload.requestId !== requestId) return;
      const percent = typeof payload.fraction === "number" ? ` ${Math.round(payload.fraction * 100)}%` : "";
      status.textContent = `${STAGES[payload.stage] || "Preparing the 3D view"}…${percent}`;
    }).catch(() => null);
    const args = { projectId: project.id, relPath: file.path, requestId };
    if (file.absPath) args.absPath = file.absPath;
    converted = await invoke("three_d_prepare", args).finally(() => {
      if (running && running.requestId === requestId) running = null;
      if (stop) stop().catch(() => {});
    });
  }
  if (!box.isConnected) return;
  if (!converted || !converted.glb_path) {
    status.textContent = "The 3D view was cancelled.";
    box.dataset.state = "cancelled";
    return;
  }
  box.dataset.glb = converted.glb_path;
  if (!webglAvailable()) {
    status.textContent = "This window cannot draw 3D views (WebGL is not available); the model's picture is shown instead.";
    box.dataset.state = "no-webgl";
    await picture(box, project, file, "Picture of the model");
    return;
  }
  const response = await fetch(pictureUrl(converted.glb_path));
  if (!response.ok) throw new Error("The converted model could not be read.");
  const canvas = el("canvas", "preview-3d-canvas");
  box.append(canvas);
  const drawn = showModel(canvas, await response.arrayBuffer());
  status.textContent = `${drawn.triangles.toLocaleString()} triangles. Drag to turn, scroll to zoom.`;
  box.dataset.triangles = String(drawn.triangles);
  box.dataset.state = "drawn";
}

async function openDrawing(path) {
  const opened = await invoke("cad_open", { path });
  const sheet = opened.sheet;
  const drawable = opened.scene_key && Array.isArray(sheet) && sheet.every((v) => typeof v === "number");
  return { opened, drawable };
}

// Views of one or two scenes over one shared rectangle, zoomed together.
function drawingViews(box, status, panes, sheet) {
  let view = sheet.slice();
  let serial = 0;
  const images = panes.map((pane) => {
    const figure = el("figure", "preview-cad-pane");
    if (pane.label) figure.append(el("figcaption", "preview-cad-label", pane.label));
    const img = el("img", "preview-image preview-cad-view");
    img.alt = pane.label ? `${pane.label}: ${pane.path}` : `View of ${pane.path}`;
    figure.append(img);
    return { pane, img, figure };
  });
  const row = el("div", panes.length > 1 ? "preview-cad-compare" : "preview-cad-single");
  row.append(...images.map((i) => i.figure));
  box.append(row);
  const render = async () => {
    const mine = ++serial;
    const across = Math.max(64, Math.round((box.clientWidth || 640) / panes.length) - 8);
    const width = Math.min(2048, across);
    const aspect = (view[3] - view[1]) / Math.max(view[2] - view[0], 1e-12);
    const height = Math.max(64, Math.min(2048, Math.round(width * (Number.isFinite(aspect) && aspect > 0 ? aspect : 0.75))));
    const rendered = await Promise.all(images.map(({ pane }) => invoke("cad_render_view", {
      sceneKey: pane.key, path: pane.path, view, width, height, pixelRatio: window.devicePixelRatio || 1, caller: `preview-${pane.side}`,
    })));
    // A newer view superseded this one.
    if (mine !== serial) return;
    rendered.forEach((picture, i) => { if (picture) images[i].img.src = pictureUrl(picture); });
    if (rendered.every(Boolean)) box.dataset.state = "drawn";
  };
  for (const { img } of images)
    img.addEventListener("wheel", (e) => {
      e.preventDefault();
      const factor = Math.exp(e.deltaY * 0.0015);
      const rect = img.getBoundingClientRect();
      const fx = rect.width ? (e.clientX - rect.left) / rect.width : 0.5, fy = rect.height ? 1 - (e.clientY - rect.top) / rect.height : 0.5;
      const x = view[0] + fx * (view[2] - view[0]), y = view[1] + fy * (view[3] - view[1]);
      view = [x - (x - view[0]) * factor, y - (y - view[1]) * factor, x + (view[2] - x) * factor, y + (view[3] - y) * factor];
      render().catch((error) => { status.textContent = inWords(error); });
    }, { passive: false });
  return render();
}

async function drawingPreview(box, project, file) {
  box.dataset.state = "opening";
  const status = note(box, "Opening the drawing…");
  const path = absolute(project, file);
  const now = await openDrawing(path);
  if (!box.isConnected) return;
  if (!now.drawable) {
    status.textContent = now.opened.source === "too-large"
      ? "This drawing is too large to draw here; its picture is shown instead."
      : "This drawing can only be shown by the picture it carries.";
    box.dataset.state = "picture";
    await picture(box, project, file, "Picture of the drawing");
    return;
  }
  // A changed drawing beside its committed version: what went in red, what
  // came in green, as the comparison draws them.
  if (file.base) {
    const before = await invoke("extract_media_at_rev", { projectId: project.id, relPath: file.path, rev: file.base, cachedOnly: false })
      .catch((error) => {
        status.textContent = `The committed version could not be read: ${inWords(error)}`;
        return null;
      });
    const old = before ? await openDrawing(before) : null;
    if (!box.isConnected) return;
    if (old && old.drawable) {
      const pair = await invoke("cad_open_changes", { oldKey: old.opened.scene_key, oldPath: before, newKey: now.opened.scene_key, newPath: path });
      if (!box.isConnected) return;
      const a = old.opened.sheet, b = now.opened.sheet;
      const sheet = [Math.min(a[0], b[0]), Math.min(a[1], b[1]), Math.max(a[2], b[2]), Math.max(a[3], b[3])];
      status.textContent = "The committed version beside the changed one. Scroll to zoom both.";
      box.dataset.compared = "1";
      await drawingViews(box, status, [
        { label: "Committed", key: pair.old.scene_key, path: before, side: "old" },
        { label: "Changed", key: pair.new.scene_key, path, side: "new" },
      ], sheet);
      return;
    }
  }
  status.textContent = `${(now.opened.points || 0).toLocaleString()} points. Scroll to zoom.`;
  await drawingViews(box, status, [{ key: now.opened.scene_key, path, side: "view" }], now.opened.sheet);
}

// What a scene's geometry buffer ("TWCG", version 2) holds: shapes, styles
// and layers of opacity; null for a buffer of another kind.
export function geometrySummary(buffer) {
  if (!(buffer instanceof ArrayBuffer) || buffer.byteLength < 40) return null;
  const bytes = new Uint8Array(buffer, 0, 4);
  if (String.fromCharCode(...bytes) !== "TWCG") return null;
  const words = new DataView(buffer);
  if (words.getUint32(4, true) !== 2) return null;
  return { shapes: words.getUint32(8, true), styles: words.getUint32(12, true), groups: words.getUint32(28, true) };
}

// The CAD viewer on a board, schematic or layer of the working copy: its
// views zoom, and its shapes are counted from the scene's own geometry.
async function zoomableDrawing(box, project, file, status) {
  const path = absolute(project, file);
  const now = await openDrawing(path);
  if (!box.isConnected) return;
  if (!now.drawable) {
    status.textContent = "This file cannot be drawn closer than its picture.";
    return;
  }
  box.querySelector(".preview-picture")?.remove();
  box.dataset.state = "opening";
  const geometry = geometrySummary(await invoke("cad_geometry", { sceneKey: now.opened.scene_key, path }));
  if (!box.isConnected) return;
  if (geometry) box.dataset.shapes = String(geometry.shapes);
  status.textContent = geometry
    ? `${geometry.shapes.toLocaleString()} ${geometry.shapes === 1 ? "shape" : "shapes"}. Scroll to zoom.`
    : "Scroll to zoom.";
  await drawingViews(box, status, [{ key: now.opened.scene_key, path, side: "view" }], now.opened.sheet);
}

async function electronicsPreview(box, project, file) {
  box.dataset.state = "drawing";
  const status = note(box, "Drawing the board…");
  const shown = await picture(box, project, file, `Picture of ${file.path}`);
  status.remove();
  box.dataset.state = shown ? "drawn" : "none";
  if (!shown && !box.querySelector(".preview-note")) note(box, "No picture of this file could be drawn.");
  // The working copy's file opens in the CAD viewer on request.
  if (!file.rev && !file.absPath) {
    const zoom = el("button", "preview-zoom", "Zoom in on the drawing");
    zoom.type = "button";
    box.append(zoom);
    zoom.addEventListener("click", () => {
      zoom.remove();
      const opening = note(box, "Opening the drawing…");
      zoomableDrawing(box, project, file, opening).catch((error) => {
        opening.textContent = inWords(error);
        box.dataset.state = "failed";
      });
    });
  }
}

// Whether this window plays media at all (a build without it has no player).
function playsMedia(element) {
  return typeof element.canPlayType === "function";
}

async function videoPreview(box, project, file) {
  box.dataset.state = "preparing";
  const video = el("video", "preview-video");
  video.controls = true;
  video.preload = "metadata";
  const still = el("img", "preview-image preview-poster");
  still.alt = `Poster of ${file.path}`;
  still.hidden = true;
  box.append(still);
  const playable = playsMedia(video);
  if (playable) box.append(video);
  const status = note(box, "Preparing the video…");
  const key = keyOf(file);
  if (key) {
    const poster = await invoke("video_thumbnail", { key, absPath: absolute(project, file) }).catch(() => null);
    if (poster) {
      box.dataset.poster = poster;
      if (playable) video.poster = pictureUrl(poster);
      else {
        still.src = pictureUrl(poster);
        still.hidden = false;
      }
    }
  }
  if (!playable) {
    status.textContent = "This window cannot play videos; the video's poster is shown.";
    box.dataset.state = "poster";
    return;
  }
  const requestId = crypto.randomUUID();
  running = { command: "video_cancel", requestId };
  // The proxy in a container this window says it can play.
  const prefer = video.canPlayType('video/webm; codecs="vp9"') ? "webm" : video.canPlayType('video/mp4; codecs="avc1.42E01E"') ? "mp4" : null;
  // A conversion takes as long as the video plays, or longer: its share done
  // is told until it answers.
  const prepare = async (force) => {
    const stop = await listen("video:progress", ({ payload }) => {
      if (!payload || payload.requestId !== requestId || typeof payload.fraction !== "number") return;
      status.textContent = `Preparing the video… ${Math.round(payload.fraction * 100)}%`;
    }).catch(() => null);
    return invoke("video_prepare", {
      projectId: project.id, relPath: file.path, requestId, force, prefer, ...(file.absPath ? { absPath: file.absPath } : {}),
    }).finally(() => {
      if (stop) stop().catch(() => {});
    });
  };
  let prepared = await prepare(false).finally(() => {
    if (running && running.requestId === requestId) running = null;
  });
  if (!box.isConnected) return;
  box.dataset.state = prepared.status;
  if (prepared.status === "needs_ffmpeg") status.textContent = "Playing videos needs ffmpeg, which was not found. Choose it in the settings.";
  else if (prepared.status === "unavailable") status.textContent = "This video is empty or cannot be read.";
  else if (prepared.status === "cancelled") status.textContent = "The video's preparation was cancelled.";
  else if (prepared.status === "too_large") {
    status.textContent = `This video is larger than ${Math.round(prepared.limit_bytes / 1048576)} MiB, the size converted without asking.`;
    const convert = el("button", "preview-video-convert", "Convert it anyway");
    convert.type = "button";
    convert.addEventListener("click", async () => {
      convert.disabled = true;
      status.textContent = "Preparing the video…";
      try {
        prepared = await prepare(true);
        if (prepared.status === "ready") play(video, status, box, prepared);
        else status.textContent = "The video could not be prepared.";
      } catch (error) {
        status.textContent = inWords(error);
      } finally {
        // Refused or not made, the person may try again.
        convert.disabled = box.dataset.state === "ready";
      }
    });
    box.append(convert);
  } else if (prepared.status === "ready") play(video, status, box, prepared);
}

function play(video, status, box, prepared) {
  video.src = pictureUrl(prepared.proxy_path);
  box.dataset.state = "ready";
  status.textContent = "";
  video.addEventListener("error", () => {
    status.textContent = "This window cannot play the video; its poster is shown.";
    box.dataset.playback = "failed";
  }, { once: true });
  video.addEventListener("loadedmetadata", () => { box.dataset.playback = "ready"; }, { once: true });
}

async function audioPreview(box, project, file) {
  box.dataset.state = "reading";
  const canvas = el("canvas", "preview-waveform");
  canvas.width = 800;
  canvas.height = 120;
  box.append(canvas);
  const status = note(box, "Reading the sound…");
  const audio = el("audio", "preview-audio");
  audio.controls = true;
  audio.preload = "metadata";
  const playable = playsMedia(audio);
  const cannotPlay = "This window cannot play the sound.";
  if (playable) {
    // A player the web view cannot feed shows only a bare "Error": it is
    // taken away and the note says why there is nothing to play.
    audio.addEventListener("error", () => {
      audio.hidden = true;
      box.dataset.playback = "failed";
      if (box.dataset.state === "drawn") status.textContent += `. ${cannotPlay}`;
      else if (box.dataset.state === "no-waveform") status.textContent += ` ${cannotPlay}`;
    }, { once: true });
    audio.addEventListener("loadedmetadata", () => { box.dataset.playback = "ready"; }, { once: true });
    audio.src = pictureUrl(absolute(project, file));
    box.append(audio);
  }
  // The length comes with the file's properties (the thumbnail answer).
  const key = keyOf(file);
  const metadata = key ? await new Promise((resolve, reject) => {
    requestThumbnails(project.id, "preview", [{ key, rel_path: file.path, fetch_rev: file.rev, onAnswer: (a) => resolve(a.metadata || null) }], true).catch(reject);
  }) : null;
  if (!box.isConnected) return;
  const seconds = metadata && typeof metadata.duration_s === "number" ? metadata.duration_s : null;
  const failed = box.dataset.playback === "failed";
  if (!seconds) {
    status.textContent = "The sound's length is not known; no waveform." + (failed ? ` ${cannotPlay}` : "");
    box.dataset.state = "no-waveform";
    return;
  }
  const peaks = await invoke("audio_peaks", { absPath: absolute(project, file), startS: 0, endS: seconds, buckets: canvas.width });
  drawWaveform(canvas, peaks);
  status.textContent = !playable ? `${seconds.toFixed(2)} s. This window cannot play sounds.`
    : box.dataset.playback === "failed" ? `${seconds.toFixed(2)} s. ${cannotPlay}` : `${seconds.toFixed(2)} s`;
  box.dataset.playable = String(playable);
  box.dataset.state = "drawn";
  box.dataset.buckets = String(peaks.buckets);
}

function drawWaveform(canvas, peaks) {
  const bytes = Uint8Array.from(atob(peaks.peaks || ""), (c) => c.charCodeAt(0));
  const ctx = canvas.getContext("2d");
  ctx.fillStyle = "#1f2226";
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.fillStyle = "#6cb4ee";
  const mid = canvas.height / 2, n = Math.max(1, peaks.buckets);
  for (let i = 0; i < n && 2 * i + 1 < bytes.length; i++) {
    const low = (bytes[2 * i] << 24) >> 24, high = (bytes[2 * i + 1] << 24) >> 24;
    const x = (i / n) * canvas.width, w = Math.max(1, canvas.width / n);
    const top = mid - (high / 128) * mid, bottom = mid - (low / 128) * mid;
    ctx.fillRect(x, top, w, Math.max(1, bottom - top));
  }
}

const SHOW = { model: modelPreview, drawing: drawingPreview, electronics: electronicsPreview, video: videoPreview, audio: audioPreview };

// Fills `body` with the preview of `file`; errors land in `fail`.
export async function showMediaPreview(body, project, file, kind, fail) {
  cancelMediaPreview();
  const box = el("div", `preview-media preview-kind-${kind}`);
  box.dataset.kind = kind;
  body.append(box);
  try {
    // A committed version is read into the program's media folder first;
    // where it cannot be, its own picture stands for it.
    if (file.rev && kind !== "electronics") {
      const extracted = await invoke("extract_media_at_rev", { projectId: project.id, relPath: file.path, rev: file.rev, cachedOnly: false })
        .catch((error) => {
          note(box, `This version could not be read: ${inWords(error)}`);
          return null;
        });
      if (!box.isConnected) return;
      if (!extracted) {
        box.dataset.state = "picture";
        const shown = await picture(box, project, file, `Picture of ${file.path} at this version`);
        if (!shown && !box.querySelector(".preview-note")) note(box, "No picture of this version.");
        return;
      }
      box.dataset.extracted = extracted;
      file = { ...file, absPath: extracted };
    }
    await SHOW[kind](box, project, file);
  } catch (error) {
    box.dataset.state = "failed";
    fail(error);
  }
}
