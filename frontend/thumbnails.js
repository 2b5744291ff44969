// Thumbnails of files: asked for in batches per view ("caller"), answered one
// by one on a channel with the path of a rendered picture, which pages load
// as a "tw2-file:" address. A new batch of a caller replaces its last one.
import { invoke } from "./ipc.js";
import { openChannel } from "./channels.js";
import { currentProject } from "./project.js";

const waiting = new Map(); // key -> [callback]
let channel = null;

export function pictureUrl(path) {
  return "tw2-file://" + path.split("/").map(encodeURIComponent).join("/");
}

async function answers() {
  if (!channel) {
    channel = openChannel((answer) => {
      const callbacks = waiting.get(answer.key) || [];
      // Every request gets one answer, in the order asked. A picture serves
      // every row waiting for the key; a cancelled request (its batch was
      // replaced) answers only its own, the oldest: a newer request of the
      // same key still gets its picture.
      if (answer.cancelled && callbacks.length > 1) {
        callbacks.shift()(answer);
        return;
      }
      waiting.delete(answer.key);
      for (const callback of callbacks) callback(answer);
    });
  }
  return channel;
}

const VIDEO = /\.(mp4|mov|webm|avi|mkv|ogv|m4v|3gp|mpg|mpeg|wmv|flv|mxf|m2ts|vob|asf)$/i;

// A video gets no rendered thumbnail: its poster frame, taken by ffmpeg and
// kept by the preview cache under the same key, stands in.
function withPoster(request) {
  return async (answer) => {
    const project = currentProject();
    if (answer.path || answer.error || answer.cancelled || request.fetch_rev || !project?.path || !VIDEO.test(request.rel_path))
      return request.onAnswer(answer);
    const path = await invoke("video_thumbnail", { key: request.key, absPath: `${project.path}/${request.rel_path}` }).catch(() => null);
    request.onAnswer(path ? { ...answer, path, unsupported: false } : answer);
  };
}

// requests: [{ key, rel_path, fetch_rev? , onAnswer(answer) }]
export async function requestThumbnails(projectId, caller, requests, full = false) {
  const { id } = await answers();
  for (const r of requests) {
    const list = waiting.get(r.key) || [];
    list.push(withPoster(r));
    waiting.set(r.key, list);
  }
  await invoke("request_thumbnails", {
    projectId,
    requests: requests.map(({ key, rel_path, fetch_rev }) => (fetch_rev ? { key, rel_path, fetch_rev } : { key, rel_path })),
    resolution: full ? "full" : "thumbnail",
    caller,
    priority: full ? 2 : 1,
    readOnly: true,
    channel: id,
  });
}

// Puts the answer's picture into `img`, or marks it as having none.
export function showThumbnail(img, answer) {
  if (answer.path) {
    img.src = pictureUrl(answer.path);
    img.hidden = false;
    img.dataset.thumbnail = "shown";
  } else {
    img.hidden = true;
    img.dataset.thumbnail = answer.error ? "failed" : answer.unsupported ? "unsupported" : answer.cancelled ? "cancelled" : "none";
    if (answer.error) img.title = answer.error;
  }
}
