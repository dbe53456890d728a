-- A small sample catalogue in the publisher's layout. The service reads columns by position:
-- 0 the song's name, 1 its video identifier, 4 the artist, 5 the album (may be NULL), 6 the title.
CREATE TABLE music (
  listmusicname TEXT,
  listvideoid TEXT,
  listartistname TEXT,
  filename TEXT,
  fileartistname TEXT,
  filealbumname TEXT,
  filemusictitle TEXT
);
INSERT INTO music VALUES
  ('Clair de Lune', 'vid-clair-de-lune', 'Debussy', 'clair.flac', 'Claude Debussy', 'Suite bergamasque', 'Clair de Lune'),
  ('Gymnopédie No. 1', 'vid-gymnopedie-1', 'Satie', 'gymno1.flac', 'Erik Satie', NULL, 'Gymnopédie No. 1'),
  ('Air on the G String', 'vid-air', 'Bach', 'air.flac', 'Johann Sebastian Bach', 'Orchestral Suite No. 3', 'Air'),
  ('The Swan', 'vid-swan', 'Saint-Saëns', 'swan.flac', 'Camille Saint-Saëns', 'The Carnival of the Animals', 'The Swan');
