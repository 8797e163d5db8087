// The front end's modules, imported straight from the folder the service
// serves (no build step in between).
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const ASSETS = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../frontend/dist-commercial/assets');

export const asset = (name) => import(pathToFileURL(path.join(ASSETS, name)).href);
